// Asio and Beast are built in separate-compilation mode (see CMakeLists.txt): their non-template
// code is compiled here, once, instead of in every unit that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
