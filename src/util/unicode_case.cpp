#include "util/unicode_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::util {

namespace {

// ICU counts in int32_t; a text past this size (hundreds of MiB, never a model name) is lowered
// in ASCII only rather than overflowing those counts.
constexpr std::size_t kMaxIcuLength = 1u << 28;

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  if (text.size() > kMaxIcuLength) {
    return ascii_lower(lossy_utf8(text));
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  std::vector<UChar> utf16(text.size() + 1);
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    return ascii_lower(lossy_utf8(text));
  }

  // Lower-casing can grow a text (U+0130 becomes two code units); ask ICU for the size first.
  std::vector<UChar> lowered(static_cast<std::size_t>(utf16_length) + 16);
  status = U_ZERO_ERROR;
  int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                        utf16.data(), utf16_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(lowered_length) + 1);
    status = U_ZERO_ERROR;
    lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                  utf16.data(), utf16_length, "", &status);
  }
  if (U_FAILURE(status)) {
    return ascii_lower(lossy_utf8(text));
  }

  std::string out(static_cast<std::size_t>(lowered_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
              lowered_length, &status);
  if (U_FAILURE(status)) {
    return ascii_lower(lossy_utf8(text));
  }
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace quilltap::util
