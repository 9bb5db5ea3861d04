#pragma once

#include <string>
#include <string_view>

namespace quilltap::records {

// A random version-4 UUID in canonical lower-case text (36 characters). Any thread.
std::string new_uuid_v4();

// "conv_", "msg_", "cmd_" + the first 8 characters of a fresh UUID.
std::string new_conversation_id();
std::string new_message_id();
std::string new_command_id();
// True for an id of the form new_conversation_id makes: "conv_" and 1 to 32 lower-case hex
// digits. Only such ids may name a file; an id read from a file is checked with this first.
bool is_conversation_id(std::string_view id);
// "apv_" + a whole UUID.
std::string new_approval_id();
// "qt_win_" + the first 8 characters of a fresh UUID.
std::string new_device_id();

}  // namespace quilltap::records
