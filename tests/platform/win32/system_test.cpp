// The Win32 forms of the environment, the registry, randomness, the network tables and the
// single-instance pieces, against the running system.

// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/environment.hpp"
#include "platform/folder_system.hpp"
#include "platform/multicast_socket.hpp"
#include "platform/network.hpp"
#include "platform/random.hpp"
#include "platform/registry.hpp"
#include "platform/single_instance.hpp"
#include "platform/thread.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::platform {
namespace {

using testing_support::TempDir;

// Sets and deletes the variable through Win32 while holding one environment object. The last check
// must see the deletion, so lookups have to read the live block and not a copy taken earlier.
TEST(Win32Environment, LookupsFoldTheCaseOfNames) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QtProbe_Path", L"C:\\one;C:\\二"));
  const auto& environment = process_environment();
  for (const std::string name : {"QtProbe_Path", "QTPROBE_PATH", "qtprobe_path"}) {
    EXPECT_EQ(environment.get(name), std::optional<std::string>("C:\\one;C:\\二")) << name;
  }
  const auto all = environment.all();
  ASSERT_EQ(all.count("QtProbe_Path"), 1u);
  EXPECT_EQ(all.at("QtProbe_Path"), "C:\\one;C:\\二");
  // The drives' current folders ("=C:") are no variables.
  for (const auto& [name, value] : all) {
    // The empty test comes first because front() on an empty string is undefined.
    EXPECT_FALSE(name.empty() || name.front() == '=') << name;
  }
  ::SetEnvironmentVariableW(L"QtProbe_Path", nullptr);
  EXPECT_FALSE(environment.get("QTPROBE_PATH").has_value());
}

TEST(Win32Environment, MapEnvironmentFindsPathWhateverItsCase) {
  // Windows names the search path "Path" in its block; a lookup of "PATH" must find it.
  const MapEnvironment environment({{"Path", "C:\\bin"}, {"HOME", "C:\\h"}});
  // Folding works both ways: "PATH" finds the stored "Path", and "home" finds the stored "HOME".
  // The whole name must match, so "PATHEXT" is not answered by "Path".
  EXPECT_EQ(environment.get("PATH"), std::optional<std::string>("C:\\bin"));
  EXPECT_EQ(environment.get("Path"), std::optional<std::string>("C:\\bin"));
  EXPECT_EQ(environment.get("home"), std::optional<std::string>("C:\\h"));
  EXPECT_FALSE(environment.get("PATHEXT").has_value());
}

// Gives each test a key of its own under HKEY_CURRENT_USER, with a random number in its name so
// that runs at the same time don't share values. SetUp only picks the name; the key comes into
// being with the first set(), and TearDown deletes it with all it holds, also after a failed
// assertion.
class Win32Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char salt[4];
    fill_random(salt);
    // Joins the four bytes, highest first, into one 32-bit number: 1, 2, 3, 4 gives 16909060. The
    // unsigned factors matter, since 255 * 16777216 would overflow an int.
    key_ = "Software\\QuillTapTest-" +
           std::to_string(salt[0] * 16777216u + salt[1] * 65536u + salt[2] * 256u + salt[3]);
  }
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, std::wstring(key_.begin(), key_.end()).c_str());
  }
  // The size is in bytes and counts the closing NUL: the 10 characters of "C:\nvm\v20" are stored
  // as 22 bytes. For the multi-string, the 6 units passed already end in a NUL, and the one added
  // here is the second NUL that closes the list. Widening the key character by character works
  // because it is plain ASCII.
  void set(const wchar_t* name, DWORD type, const std::wstring& data) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, std::wstring(key_.begin(), key_.end()).c_str(),
                                name, type, data.c_str(),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::string key_;
};

TEST_F(Win32Registry, ReadsEachTextKindAsStored) {
  set(L"plain", REG_SZ, L"C:\\nvm\\v20");
  set(L"expand", REG_EXPAND_SZ, L"%USERPROFILE%\\nvm");
  set(L"multi", REG_MULTI_SZ, std::wstring(L"one\0二\0", 6));
  set(L"empty", REG_SZ, L"");
  const auto& registry = system_registry();
  struct Case {
    std::string name;
    RegistryValueType type;
    std::vector<std::string> parts;
  };
  // An empty string must come back as one empty part, not as no parts, which keeps it apart from a
  // missing value.
  const Case cases[] = {
      {"plain", RegistryValueType::string, {"C:\\nvm\\v20"}},
      // Not expanded: the caller decides what %USERPROFILE% is.
      {"expand", RegistryValueType::expandable_string, {"%USERPROFILE%\\nvm"}},
      {"multi", RegistryValueType::multi_string, {"one", "二"}},
      {"empty", RegistryValueType::string, {""}},
  };
  for (const auto& c : cases) {
    const auto value = registry.read(RegistryHive::current_user, key_, c.name);
    ASSERT_TRUE(value.has_value()) << c.name;
    EXPECT_EQ(value->type, c.type) << c.name;
    EXPECT_EQ(value->parts, c.parts) << c.name;
  }
  // A missing value and a missing key give the same empty result.
  EXPECT_FALSE(registry.read(RegistryHive::current_user, key_, "missing").has_value());
  EXPECT_FALSE(registry.read(RegistryHive::current_user, key_ + "\\none", "plain").has_value());
}

TEST(Win32Random, FillsFromTheSystemSource) {
  // The set merges equal draws, so a source that left the zeroed buffer untouched would end with
  // one entry instead of four. Two honest 16-byte draws being equal is too unlikely to matter.
  std::set<std::string> draws;
  for (int i = 0; i < 4; ++i) {
    unsigned char bytes[16] = {};
    fill_random(bytes);
    // The length is passed because a random byte may be zero and would otherwise end the string
    // early.
    draws.emplace(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  EXPECT_EQ(draws.size(), 4u);
}

TEST(Win32Network, TablesAndHostName) {
  const auto name = host_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  const auto interfaces = list_network_interfaces();
  ASSERT_FALSE(interfaces.empty());
  std::set<unsigned> indices;
  for (const auto& nic : interfaces) {
    // Windows uses index 0 for "no interface", so a listed one can't have it.
    EXPECT_NE(nic.index, 0u) << nic.name;
    EXPECT_FALSE(nic.name.empty());
    indices.insert(nic.index);
  }
  // Every default route leaves through a listed interface.
  for (const unsigned index : default_route_interfaces()) {
    EXPECT_EQ(indices.count(index), 1u) << index;
  }
  const auto local = udp_probe_local_ipv4(Ipv4{{127, 0, 0, 1}}, 9);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->octets[0], 127);
}

TEST(Win32SingleInstance, SecondTakeOfOneLockIsHeldAndOtherFoldersAreFree) {
  TempDir dir;
  // `first` stays in scope for the whole test, so its lock is still held at the second take. That
  // take comes from the same process and must be refused too.
  const auto first = acquire_instance_lock(dir / "a" / "app.lock");
  EXPECT_EQ(first.state, InstanceLock::acquired) << first.reason;
  const auto again = acquire_instance_lock(dir / "a" / "app.lock");
  EXPECT_EQ(again.state, InstanceLock::already_held) << again.reason;
  const auto other = acquire_instance_lock(dir / "b" / "app.lock");
  EXPECT_EQ(other.state, InstanceLock::acquired) << other.reason;
  std::filesystem::create_directories(dir / "folder.lock");
  // A folder at the lock's path must be reported as a failure, not as another running instance.
  const auto folder = acquire_instance_lock(dir / "folder.lock");
  EXPECT_EQ(folder.state, InstanceLock::failed);
  EXPECT_EQ(folder.reason, "not a regular file");
}

TEST(Win32SingleInstance, RaiseChannelAnswersOneLinePerStart) {
  TempDir dir;
  const auto channel = dir / "app.sock";
  // With no server yet, the question must come back empty instead of waiting for one.
  EXPECT_FALSE(ask_unix_line(channel, "raise").has_value());
  int asked = 0;
  std::string error;
  // What the handler returns is the answer the asker gets; an unknown word is answered too, not
  // dropped.
  auto server = serve_unix_lines(
      channel,
      [&](const std::string& line) {
        ++asked;
        return line == "raise" ? std::string("ok") : std::string("unknown");
      },
      &error);
  ASSERT_NE(server, nullptr) << error;
  EXPECT_EQ(ask_unix_line(channel, "raise"), std::optional<std::string>("ok"));
  EXPECT_EQ(ask_unix_line(channel, "other"), std::optional<std::string>("unknown"));
  EXPECT_EQ(ask_unix_line(channel, "raise"), std::optional<std::string>("ok"));
  // Three answered questions make three calls, so the one asked before the server existed was not
  // kept for later.
  EXPECT_EQ(asked, 3);
  // Another channel's name reaches nobody.
  EXPECT_FALSE(ask_unix_line(dir / "other.sock", "raise").has_value());
  // Destroying the server closes the channel, and the same question again finds nobody.
  server.reset();
  EXPECT_FALSE(ask_unix_line(channel, "raise").has_value());
}

TEST(Win32FolderSystem, DrivesAttributesAndListing) {
  auto system = make_native_folder_system();
  EXPECT_EQ(system->rules().separator(), "\\");
  const auto drives = system->drive_roots();
  ASSERT_FALSE(drives.empty());
  EXPECT_NE(std::find(drives.begin(), drives.end(), "C:\\"), drives.end());

  TempDir dir;
  const std::string root = path_to_utf8(dir.path());
  testing_support::write_text(dir / "shown.txt", "a");
  testing_support::write_text(dir / "secret.txt", "b");
  std::filesystem::create_directories(dir.path() / path_from_utf8("子目录"));
  ASSERT_TRUE(::SetFileAttributesW((dir / "secret.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));

  const auto listed = system->list_folder(root);
  ASSERT_TRUE(std::holds_alternative<std::vector<ListedEntry>>(listed));
  std::map<std::string, bool> hidden;
  for (const auto& entry : std::get<std::vector<ListedEntry>>(listed)) {
    hidden[entry.name] = entry.hidden;
  }
  // Presence is checked by count first, because operator[] inserts false for a missing name and
  // the next check would pass without the file. "secret.txt" needs no such check: if missing, it
  // would read as false and fail.
  EXPECT_EQ(hidden.count("shown.txt"), 1u);
  EXPECT_FALSE(hidden["shown.txt"]);
  EXPECT_TRUE(hidden["secret.txt"]);
  EXPECT_EQ(hidden.count("子目录"), 1u);

  const auto folder = system->attributes(system->rules().join(root, "子目录"), true);
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->directory);
  EXPECT_FALSE(folder->link);
  const auto file = system->attributes(system->rules().join(root, "secret.txt"), false);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->directory);
  EXPECT_TRUE(file->hidden);
  EXPECT_FALSE(system->attributes(system->rules().join(root, "missing"), true).has_value());

  const auto resolved = system->resolve(root);
  ASSERT_TRUE(resolved.has_value());
  const auto lower = [](std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which UTF-8
    // bytes above 127 would be as signed chars.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  // Compared in plain form and lower case, because the resolved path may spell the same folder
  // differently.
  EXPECT_EQ(lower(system->rules().plain_form(*resolved)), lower(root));
  EXPECT_FALSE(system->resolve(system->rules().join(root, "missing")).has_value());
  // The result is the other way round from the calls above: empty means the folder could be
  // opened, and a value reports the failure.
  EXPECT_FALSE(system->open_folder(root).has_value());
  EXPECT_TRUE(system->open_folder(system->rules().join(root, "missing")).has_value());
}

}  // namespace
}  // namespace quilltap::platform

namespace quilltap::platform {
namespace {

TEST(Win32Multicast, DatagramsWakeUpsAndTheSizeLimit) {
  std::optional<std::string> loopback;
  // Using the loopback interface keeps the test's traffic on this machine; if several are listed,
  // the last is taken.
  for (const auto& nic : list_network_interfaces()) {
    if (nic.loopback) {
      loopback = nic.name;
    }
  }
  ASSERT_TRUE(loopback.has_value()) << "no loopback interface listed";
  MulticastOptions options;
  // Port 0 lets the system choose a free port, so the test can't clash with a program using a
  // fixed one. The real number is read back through port().
  options.port = 0;
  options.interface_name = loopback;
  auto opened = MulticastSocket::open(options);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto& socket = *opened.value();
  ASSERT_NE(socket.port(), 0);
  EXPECT_EQ(socket.interfaces().size(), 1u);

  ReceivedDatagram got;
  EXPECT_EQ(socket.wait(std::chrono::milliseconds(50), 512, got), MulticastSocket::Event::timeout);
  // The wake comes before the wait starts, so it has to be remembered until then; a lost one would
  // show as a timeout after 5 s.
  socket.wake();
  EXPECT_EQ(socket.wait(std::chrono::seconds(5), 512, got), MulticastSocket::Event::woken);

  const Ipv4 local{{127, 0, 0, 1}};
  // One too large for the limit is read and dropped; the next one arrives whole.
  ASSERT_TRUE(socket.send_to(local, socket.port(), std::string(600, 'x')));
  ASSERT_TRUE(socket.send_to(local, socket.port(), "query"));
  MulticastSocket::Event event = MulticastSocket::Event::timeout;
  // The 600-byte datagram is over the 512 limit, and the wait that drops it may return without a
  // datagram. Up to three waits leave room for that before "query" must have arrived.
  for (int i = 0; i < 3 && event != MulticastSocket::Event::datagram; ++i) {
    event = socket.wait(std::chrono::seconds(5), 512, got);
  }
  ASSERT_EQ(event, MulticastSocket::Event::datagram);
  EXPECT_EQ(got.bytes, "query");
  EXPECT_EQ(got.source, local);
  EXPECT_EQ(got.source_port, socket.port());
  EXPECT_FALSE(got.to_group);
  EXPECT_TRUE(got.source_on_link);

  // An unknown interface name must fail the open, not fall back to other interfaces.
  MulticastOptions missing;
  missing.port = 0;
  missing.interface_name = "no-such-interface";
  auto refused = MulticastSocket::open(missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "no network interface named no-such-interface");
}

}  // namespace
}  // namespace quilltap::platform

namespace quilltap::platform {
namespace {

TEST(Win32Thread, JobRunsOnAThreadWithTheStackAskedFor) {
  // Two sizes, 1 MiB and 8 MiB, so that a fixed stack size can't pass both rounds.
  for (const std::size_t stack : {std::size_t{1} << 20, std::size_t{8} << 20}) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    DWORD thread = 0;
    ASSERT_TRUE(run_on_thread_with_stack(stack, "stack-probe", [&] {
                  ::GetCurrentThreadStackLimits(&low, &high);
                  thread = ::GetCurrentThreadId();
                }).ok());
    // This check alone would pass if the job had not run, as `thread` would still be 0; the stack
    // check below catches that, since high - low would be 0 as well.
    EXPECT_NE(thread, ::GetCurrentThreadId());
    EXPECT_GE(high - low, stack) << stack;
    // Allows less than 1 MiB of extra: a request for 1 MiB must give at least 1 and under 2 MiB,
    // and one for 8 MiB at least 8 and under 9.
    EXPECT_LT(high - low, stack + (std::size_t{1} << 20)) << stack;
  }
}

}  // namespace
}  // namespace quilltap::platform
