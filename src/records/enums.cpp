#include "records/enums.hpp"
