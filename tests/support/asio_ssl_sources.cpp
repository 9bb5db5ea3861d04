// Asio's TLS code, compiled once in separate-compilation mode (see src/http/boost_sources.cpp):
// only the tests' TLS servers use it.
#include <boost/asio/ssl/impl/src.hpp>
