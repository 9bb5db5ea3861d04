#include "shell/link_scope.hpp"

#include <cstdlib>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quilltap::shell {
namespace {

// Compiled once; a pattern that does not compile is a fault of the build.
const pcre2_code* scope_code() {
  static const pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOpenScopePattern.data()),
                      kOpenScopePattern.size(), PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (compiled == nullptr) {
      std::abort();
    }
    return compiled;
  }();
  return code;
}

}  // namespace

bool link_in_scope(std::string_view url) {
  const pcre2_code* code = scope_code();
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) {
    return false;
  }
  // The UTF check stays on: an invalid sequence is an error result, so such a link never opens.
  const int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

}  // namespace quilltap::shell
