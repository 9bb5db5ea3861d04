#include "records/stored_settings.hpp"
