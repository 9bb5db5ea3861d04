#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quilltap {

// The code of an Error from a store whose file could not be written: the change was not kept.
// Routes answer it with 500, commands with its message.
inline constexpr std::string_view kCodeSaveFailed = "save_failed";

// "could not save: <reason>", the one text every refused store write is reported with.
inline std::string could_not_save_text(std::string_view reason) {
  return "could not save: " + std::string(reason);
}

inline Error save_failed(std::string_view reason) {
  return make_error(std::string(kCodeSaveFailed), could_not_save_text(reason));
}

inline bool is_save_failed(const Error& error) { return error.code == kCodeSaveFailed; }

// The code of an Error answered while the data folder holds a file that exists but cannot be
// read (device.json, pairing.json): "data folder unreadable: <reason>", answered with 503.
inline constexpr std::string_view kCodeDataFolderUnreadable = "data_folder_unreadable";

inline std::string data_folder_unreadable_text(std::string_view reason) {
  return "data folder unreadable: " + std::string(reason);
}

}  // namespace quilltap
