/*
 * Checks how agent programs are found on a machine, how their version is read from what they
 * print, and which folders go in front of a child's PATH. WindowsMachine answers file, folder,
 * registry and process questions from memory, so the Windows search rules are tested on any
 * platform; LocalMachine lays out real scripts in a temp folder and has them started. Both
 * fixtures lend their environment by pointer and capture `this` in lambdas, so a fixture must
 * outlive the AgentDiscovery it makes and must be filled before the call under test.
 */
#include "agents/agent_discovery.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fakes/agent_batch_scripts.hpp"
#include "fakes/fake_process_launcher.hpp"
#include "fakes/fake_registry.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::agents::agent_discovery {
namespace {

using namespace std::chrono_literals;
using platform::RegistryHive;
using platform::RegistryValue;
using platform::RegistryValueType;
using Strings = std::vector<std::string>;
using fakes::write_batch_script;
using testing_support::TempDir;
using testing_support::write_script;

// The order is relied on elsewhere: the DetectAgents tests expect their entries in it, and one
// picks claude-code and codex by index 1 and 2. The program searched for can differ from the id,
// as claude does from claude-code.
TEST(AgentTable, FourRowsInListOrder) {
  const auto& table = agent_table();
  const std::pair<std::string_view, std::string_view> rows[] = {{"opencode", "OpenCode"},
                                                                {"claude-code", "Claude Code"},
                                                                {"codex", "Codex CLI"},
                                                                {"pi", "pi"}};
  const std::string_view programs[] = {"opencode", "claude", "codex", "pi"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(table[i].id, rows[i].first);
    EXPECT_EQ(table[i].name, rows[i].second);
    EXPECT_EQ(table[i].program, programs[i]);
    EXPECT_EQ(table[i].version_args[0], "--version");
  }
}

TEST(ProbeVersion, TokenIsReadFromTheFirstLine) {
  struct Case {
    std::string out;
    std::string err;
    std::optional<std::string> version;
  };
  // The first line with text counts, and stderr is read when stdout is empty. A leading v is
  // dropped; a suffix stays after "-" or "+" but not when glued on, so 1.2.3rc1 gives 1.2.3. A
  // line without a version number comes back whole, as "unknown" does, and blank output on both
  // streams gives nothing. An invalid UTF-8 byte before the number does no harm.
  const Case cases[] = {
      {"2.1.347 (Claude Code)\n", "", "2.1.347"},
      {"codex-cli 0.177.3\n", "", "0.177.3"},
      {"v1.19.5", "", "1.19.5"},
      {"1.6.0\nWarning: something else 9\n", "", "1.6.0"},
      {"1.0.0-beta.1", "", "1.0.0-beta.1"},
      {"1.2.3rc1", "", "1.2.3"},
      {"0.14.3+build7 more text", "", "0.14.3+build7"},
      {"unknown", "", "unknown"},
      {"\n\n3.4.5\r\nmore\n", "", "3.4.5"},
      {"", "1.2.3\n", "1.2.3"},
      {" \t\n", "\n  ", std::nullopt},
      {"", "error: no such option\n", "error: no such option"},
      {"tool \xff 4.5\n", "", "4.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_from_output(c.out, c.err), c.version) << c.out << "|" << c.err;
  }
}

TEST(AgentEntryApi, CopiesTheEntryWithoutWorkdir) {
  // The API entry has three flags where this one has two, and the path /x/codex does not appear in
  // it.
  const AgentEntry installed{"codex", "Codex CLI", "/x/codex", "0.1", true, true};
  EXPECT_EQ(to_agent_entry_api(installed),
            (AgentEntryApi{"codex", "Codex CLI", true, true, true, "0.1", std::nullopt}));
  const AgentEntry missing{"pi", "pi", std::nullopt, std::nullopt, false, false};
  EXPECT_EQ(to_agent_entry_api(missing),
            (AgentEntryApi{"pi", "pi", false, false, false, std::nullopt, std::nullopt}));
}

TEST(ChildPath, ExtraFoldersComeFirst) {
  EXPECT_EQ(child_path_value({"/x", "/y"}, "/usr/bin", PathFlavour::posix), "/x:/y:/usr/bin");
  // An empty PATH entry would make the child search its working folder.
  EXPECT_EQ(child_path_value({}, "/usr/bin", PathFlavour::posix), "/usr/bin");
  // An empty inherited PATH must leave no trailing colon either, since that too is an empty entry.
  EXPECT_EQ(child_path_value({"/x"}, "", PathFlavour::posix), "/x");
  EXPECT_EQ(child_path_value({"D:\\x", "D:\\y"}, "C:\\a", PathFlavour::windows),
            "D:\\x;D:\\y;C:\\a");
  // The Windows flavour keeps the separator even with no extra folders, unlike the posix case
  // above.
  EXPECT_EQ(child_path_value({}, "C:\\a", PathFlavour::windows), ";C:\\a");
}

// A Windows machine seen through strings: which paths exist, what npm and nvm print.
struct WindowsMachine {
  platform::MapEnvironment environment;
  fakes::FakeRegistry registry;
  fakes::FakeProcessLauncher launcher;
  std::optional<std::string> home = "C:\\Users\\u";
  // Looked up by exact text, case included, so a test must spell a path just as the search builds
  // it.
  std::set<std::string> existing;
  // Listings by folder. A path without an entry reads as a folder that cannot be listed, which is
  // not the same as an empty one.
  std::map<std::string, Strings> folders;
  // Each path whose existence was asked about, in order, so that a test can also prove that a
  // folder was not searched.
  std::vector<std::string> asked;

  // Each call makes a fresh discovery over the same maps, so a test can change the machine between
  // two calls and the second one sees the change.
  AgentDiscovery discovery() {
    Machine m;
    m.flavour = PathFlavour::windows;
    m.environment = &environment;
    m.registry = &registry;
    m.launcher = &launcher;
    m.home = [this] { return home; };
    m.exists = [this](const std::string& path) {
      asked.push_back(path);
      return existing.count(path) > 0;
    };
    m.list_folder = [this](const std::string& path) -> std::optional<Strings> {
      const auto it = folders.find(path);
      if (it == folders.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    return AgentDiscovery(std::move(m));
  }
};

TEST(FindExecutable, PathMatchIsReturnedWithoutStartingAnything) {
  WindowsMachine w;
  w.environment.set("PATH", "C:\\tools;C:\\bin");
  w.environment.set("PATHEXT", ".EXE;.CMD");
  // C:\tools comes first on the PATH, but its claude has no extension from PATHEXT and is passed
  // over. The hit carries the extension as PATHEXT spells it, hence .CMD.
  w.existing = {"C:\\bin\\claude.CMD", "C:\\tools\\claude"};
  // npm would answer if it were asked; that nothing was started shows that a hit on the PATH ends
  // the search.
  w.launcher.add("npm", {"C:\\npm", "", 0});
  EXPECT_EQ(w.discovery().find_executable("claude"), "C:\\bin\\claude.CMD");
  EXPECT_TRUE(w.launcher.started_programs().empty());
}

TEST(FindExecutable, GroupsAreTriedInOrder) {
  struct Case {
    std::string name;
    std::set<std::string> existing;
    std::optional<std::string> found;
  };
  // Apart from the last, each row sets the expected file beside one that comes later in the
  // search, so a changed order fails under the row's name. Within npm's prefix, node_modules\.bin
  // comes first, then claude.cmd, then the bare name. One version folder is finished before the
  // next: a bare claude in v22.0.0 beats claude.exe in v20.1.0.
  const Case cases[] = {
      {"npm prefix shim",
       {"C:\\npm\\node_modules\\.bin\\claude.exe", "C:\\npm\\claude", "C:\\nvm\\claude.cmd"},
       "C:\\npm\\node_modules\\.bin\\claude.exe"},
      {"npm prefix: a global install's batch shim before its shell script",
       {"C:\\npm\\claude", "C:\\npm\\claude.cmd", "C:\\link\\claude.cmd"},
       "C:\\npm\\claude.cmd"},
      {"npm prefix bare", {"C:\\npm\\claude", "C:\\link\\claude.cmd"}, "C:\\npm\\claude"},
      {"nvm link before versions",
       {"C:\\link\\claude", "C:\\nvm\\v22.0.0\\claude.cmd"},
       "C:\\link\\claude"},
      {"newest name first",
       {"C:\\nvm\\v20.1.0\\claude.exe", "C:\\nvm\\v22.0.0\\claude"},
       "C:\\nvm\\v22.0.0\\claude"},
      {"nvm root last",
       {"C:\\nvm\\claude.exe", "C:\\L\\Programs\\claude\\claude.exe"},
       "C:\\nvm\\claude.exe"},
      {"user folders",
       {"C:\\Users\\u\\scoop\\shims\\claude.exe", "C:\\A\\npm\\claude.cmd"},
       "C:\\A\\npm\\claude.cmd"},
      {"nowhere", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    WindowsMachine w;
    // No row puts a file in C:\bin, so the PATH never decides the result here.
    w.environment.set("PATH", "C:\\bin");
    w.environment.set("NVM_HOME", "C:\\nvm");
    w.environment.set("NVM_SYMLINK", "C:\\link");
    w.environment.set("LOCALAPPDATA", "C:\\L");
    w.environment.set("APPDATA", "C:\\A");
    // The newest version is listed last, so the row "newest name first" holds only if the search
    // sorts the names itself.
    w.folders["C:\\nvm"] = {"v20.1.0", "node_modules", "v22.0.0"};
    // The blanks and the CR LF must be trimmed, or no path built from this prefix would match an
    // entry of `existing`.
    w.launcher.add("npm", {"  C:\\npm\r\n", "", 0});
    w.existing = c.existing;
    EXPECT_EQ(w.discovery().find_executable("claude"), c.found) << c.name;
  }
}

TEST(FindExecutable, UserFoldersNeedHomeLocalAndRoaming) {
  // `missing` picks what is unknown: 0 the home, 1 LOCALAPPDATA, 2 APPDATA. The user folders are
  // searched all together or not at all: with 0, C:\A\npm\pi.cmd exists and APPDATA is known, yet
  // pi must not be found.
  for (int missing = 0; missing < 3; ++missing) {
    WindowsMachine w;
    w.environment.set("PATH", "C:\\bin");
    if (missing != 1) {
      w.environment.set("LOCALAPPDATA", "C:\\L");
    }
    if (missing != 2) {
      w.environment.set("APPDATA", "C:\\A");
    }
    if (missing == 0) {
      w.home.reset();
    }
    w.existing = {"C:\\A\\npm\\pi.cmd", "C:\\Users\\u\\.local\\bin\\pi.exe"};
    EXPECT_EQ(w.discovery().find_executable("pi"), std::nullopt) << missing;
    // A miss alone would not prove that the group was skipped, since nothing exists under
    // LOCALAPPDATA here; the recorded questions do.
    for (const auto& asked : w.asked) {
      EXPECT_EQ(asked.find("Programs"), std::string::npos) << asked;
    }
  }
}

TEST(FindExecutable, MissProgramStartsNpmOnceAndNvmTwice) {
  WindowsMachine w;
  w.environment.set("PATH", "C:\\bin");
  w.launcher.add("npm", {"", "", 1});
  // With no NVM_HOME in the environment or the registry, nvm itself is asked for its home. Two
  // groups need that home, the version folders and the root, which accounts for the two starts.
  // The home it prints leads nowhere, as `existing` is empty.
  w.launcher.add("nvm", {"Current Root: C:\\nvm\n", "", 0});
  EXPECT_EQ(w.discovery().find_executable("codex"), std::nullopt);
  EXPECT_EQ(w.launcher.started_programs(), (Strings{"npm", "nvm", "nvm"}));
  const auto started = w.launcher.started();
  EXPECT_EQ(started[0].args, (Strings{"config", "get", "prefix"}));
  EXPECT_EQ(started[1].args, (Strings{"root"}));
}

TEST(NvmHome, EnvironmentThenRegistryThenNvmRoot) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<RegistryValue> user;
    std::optional<RegistryValue> machine;
    std::string nvm_output;
    std::optional<std::string> home;
  };
  // The first source that still has text after trimming wins: environment, user registry, machine
  // registry, then nvm's output. An expandable value is returned with its %ProgramData%
  // unexpanded, and the parts of a multi string are joined by a newline. From nvm's output, the
  // first "Current Root:" line with a path after it counts, so the empty one is skipped and
  // C:\late is not reached.
  const Case cases[] = {
      {"environment", " C:\\env \n", RegistryValue{RegistryValueType::string, {"C:\\user"}},
       std::nullopt, "", "C:\\env"},
      {"blank environment reads the registry", "   ",
       RegistryValue{RegistryValueType::string, {"  "}},
       RegistryValue{RegistryValueType::expandable_string, {"%ProgramData%\\nvm"}}, "",
       "%ProgramData%\\nvm"},
      {"multi string joined", std::nullopt,
       RegistryValue{RegistryValueType::multi_string, {"C:\\a", "C:\\b"}}, std::nullopt, "",
       "C:\\a\nC:\\b"},
      {"other value kinds do not count", std::nullopt,
       RegistryValue{RegistryValueType::other, {"x"}}, std::nullopt,
       "\r\nCurrent Root:   \r\n  Current Root: C:\\nvm  \r\nCurrent Root: C:\\late\n", "C:\\nvm"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "Running version 1.1.12.\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    WindowsMachine w;
    if (c.env) {
      w.environment.set("NVM_HOME", *c.env);
    }
    if (c.user) {
      w.registry.set(RegistryHive::current_user, "Environment", "NVM_HOME", *c.user);
    }
    if (c.machine) {
      // Windows keeps the machine-wide environment variables under this key; those of the user are
      // under Environment in the user's hive.
      w.registry.set(RegistryHive::local_machine,
                     "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "NVM_HOME",
                     *c.machine);
    }
    w.launcher.add("nvm", {c.nvm_output, "", 0});
    EXPECT_EQ(w.discovery().nvm_home(), c.home) << c.name;
  }
}

TEST(NvmSymlink, NeverRunsNvm) {
  WindowsMachine w;
  // nvm stands ready with an answer, so the empty list of started programs at the end shows that
  // it was not asked, either with the registry value missing or with it set.
  w.launcher.add("nvm", {"Current Root: C:\\nvm\n", "", 0});
  EXPECT_EQ(w.discovery().nvm_symlink(), std::nullopt);
  w.registry.set(RegistryHive::local_machine,
                 "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "NVM_SYMLINK",
                 RegistryValue{RegistryValueType::string, {"C:\\nvm4w\\nodejs"}});
  EXPECT_EQ(w.discovery().nvm_symlink(), "C:\\nvm4w\\nodejs");
  EXPECT_TRUE(w.launcher.started_programs().empty());
}

TEST(NvmVersionDirs, VersionNamesByteOrderDescending) {
  TempDir dir;
  // Names are ordered as bytes, not as numbers: v9.11.2 comes before v22.11.0 because "9" is
  // greater than "2". A name needs a small v and then a digit, which leaves out vx, V18.0.0 and
  // node_modules.
  for (const char* folder : {"v9.11.2", "v22.11.0", "v20.18.0", "vx", "V18.0.0", "node_modules"}) {
    std::filesystem::create_directories(dir / folder);
  }
  // Names alone decide, so this plain file is listed as well, and last, as "1" sorts below "2".
  testing_support::write_text(dir / "v1.txt", "");
  platform::MapEnvironment environment({{"NVM_HOME", dir.path().string()}});
  Machine m = this_machine();
  m.environment = &environment;
#ifdef _WIN32
  const auto root = dir.path().string() + "\\";
#else
  const auto root = dir.path().string() + "/";
#endif
  EXPECT_EQ(AgentDiscovery(m).nvm_version_dirs(),
            (Strings{root + "v9.11.2", root + "v22.11.0", root + "v20.18.0", root + "v1.txt"}));
  // `m` still points to this environment, so the next discovery sees the change. A folder that
  // does not exist gives an empty list, not an error.
  environment.set("NVM_HOME", (dir / "missing").string());
  EXPECT_TRUE(AgentDiscovery(m).nvm_version_dirs().empty());
}

TEST(ExtraPathDirs, ListedOnceInOrder) {
  WindowsMachine w;
  w.environment.set("APPDATA", "C:\\A");
  w.environment.set("NVM_HOME", "C:\\NVM");
  // The link names a folder that is also a version folder; it must appear once, at the link's
  // earlier place in the list.
  w.environment.set("NVM_SYMLINK", "C:\\NVM\\v22.0.0");
  w.folders["C:\\NVM"] = {"v18.0.0", "v22.0.0"};
  EXPECT_EQ(w.discovery().extra_path_dirs(),
            (Strings{"C:\\Users\\u\\.local\\bin", "C:\\Users\\u\\scoop\\shims", "C:\\A\\npm",
                     "C:\\NVM\\v22.0.0", "C:\\NVM\\v18.0.0", "C:\\NVM"}));

  // Repeats are found by exact text, so c:\nvm and C:\NVM both stay. A blank APPDATA is used as it
  // stands and gives "  \npm", while the missing home drops both of its folders.
  w.environment.set("NVM_SYMLINK", "c:\\nvm");
  w.environment.set("APPDATA", "  ");
  w.folders.clear();
  w.home.reset();
  EXPECT_EQ(w.discovery().extra_path_dirs(), (Strings{"  \\npm", "c:\\nvm", "C:\\NVM"}));
}

TEST(RunCaptureStdout, JoinsBothStreamsTrimmed) {
  TempDir dir;
  // Exit code 4 must not discard the output: version probes may print something useful and still
  // fail.
  AgentDiscovery discovery;
#ifdef _WIN32
  // cmd.exe's echo ends each line with CR LF; the lines inside stay as printed.
  write_batch_script(dir / "both.cmd", {"echo  abc", "echo def 1>&2", "exit /b 4"});
  EXPECT_EQ(discovery.run_capture_stdout((dir / "both.cmd").string(), "x"), "abc\r\ndef");
#else
  // Nothing is put between the streams, and only the outer ends are trimmed: " abc" and "def \n"
  // become "abcdef".
  write_script(dir / "both", "printf ' abc'; printf 'def \\n' >&2; exit 4\n");
  EXPECT_EQ(discovery.run_capture_stdout((dir / "both").string(), "x"), "abcdef");
#endif
  // A program that cannot be started gives the same empty text as a silent one.
  EXPECT_EQ(discovery.run_capture_stdout((dir / "missing").string(), "x"), "");
}

// A machine laid out in a temp folder with fake agents, npm and an NVM root: /bin/sh scripts,
// or on Windows batch scripts that cmd.exe runs.
struct LocalMachine {
  TempDir dir;
  platform::MapEnvironment environment;

  LocalMachine() {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "home");
#ifdef _WIN32
    environment.set("PATH", (dir / "bin").string());
    // The PATH search takes the extension's case from here, which is why claude.cmd is expected
    // back as claude.CMD below.
    environment.set("PATHEXT", ".COM;.EXE;.BAT;.CMD");
#else
    // The system folders let the scripts reach tools such as sleep. They also expose agents
    // installed there, so the test of an empty machine narrows the PATH again.
    environment.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
#endif
    environment.set("HOME", (dir / "home").string());
  }
  AgentDiscovery discovery(std::chrono::milliseconds limit = 20s) {
    // this_machine() supplies whatever is not replaced below. The home comes from the fixture's
    // HOME, so the home folder of whoever runs the tests is not searched.
    Machine m = this_machine();
    m.environment = &environment;
    m.home = [this]() -> std::optional<std::string> { return environment.get("HOME"); };
    m.child_time_limit = limit;
    return AgentDiscovery(std::move(m));
  }
};

TEST(DetectAgents, FindsEachAgentWhereItsInstallerPutIt) {
  LocalMachine m;
  const auto root = m.dir.path().string();
#ifdef _WIN32
  // Where each lands on Windows: the PATH, the shims under npm's prefix, an NVM version folder,
  // and npm's folder of the user (searched only when the home, LOCALAPPDATA and APPDATA are
  // known).
  write_batch_script(m.dir / "bin/claude.cmd", {"echo 2.1.347 (Claude Code)"});
  // Answers only the exact question "config get prefix"; other arguments print nothing.
  write_batch_script(m.dir / "bin/npm.cmd",
                     {"if \"%1 %2 %3\"==\"config get prefix\" echo " + root + "\\prefix"});
  // The banner goes to stderr and must not be taken for the version, which stdout gives.
  write_batch_script(m.dir / "prefix/node_modules/.bin/codex.cmd",
                     {"echo banner 1>&2", "echo codex-cli 0.177.3"});
  write_batch_script(m.dir / "nvm/v22.19.0/opencode.cmd", {"echo 1.19.5"});
  write_batch_script(m.dir / "roaming/npm/pi.cmd", {"echo 1.6.0", "echo Warning: 2 things"});
  m.environment.set("NVM_HOME", root + "\\nvm");
  m.environment.set("APPDATA", root + "\\roaming");
  m.environment.set("LOCALAPPDATA", root + "\\local");

  const auto entries = m.discovery().detect_agents();
  const std::vector<AgentEntry> expected = {
      {"opencode", "OpenCode", root + "\\nvm\\v22.19.0\\opencode.cmd", "1.19.5", true, true},
      {"claude-code", "Claude Code", root + "\\bin\\claude.CMD", "2.1.347", true, true},
      {"codex", "Codex CLI", root + "\\prefix\\node_modules\\.bin\\codex.cmd", "0.177.3", true,
       true},
      {"pi", "pi", root + "\\roaming\\npm\\pi.cmd", "1.6.0", true, true},
  };
  // The loop indexes `entries` by the expected size, so a wrong count must stop the test here.
  // Path and version are compared on their own first, so that a failure shows which one differs.
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(entries[i].executable, expected[i].executable);
    EXPECT_EQ(entries[i].version, expected[i].version);
    EXPECT_EQ(entries[i], expected[i]);
  }
#else
  // Each agent lies in another place of the search, so one run covers four: claude on the PATH,
  // codex in bin under npm's prefix, opencode in an NVM version folder and pi in the home's
  // .local/bin.
  write_script(m.dir / "bin/claude", "echo '2.1.347 (Claude Code)'\n");
  write_script(m.dir / "bin/npm",
               "[ \"$*\" = 'config get prefix' ] && echo '" + root + "/prefix'\n");
  write_script(m.dir / "prefix/bin/codex", "echo banner >&2; echo 'codex-cli 0.177.3'\n");
  write_script(m.dir / "nvm/v22.19.0/opencode", "echo 1.19.5\n");
  write_script(m.dir / "home/.local/bin/pi", "echo 1.6.0; echo 'Warning: 2 things' \n");
  m.environment.set("NVM_HOME", root + "/nvm");

  const auto entries = m.discovery().detect_agents();
  const std::vector<AgentEntry> expected = {
      {"opencode", "OpenCode", root + "/nvm/v22.19.0/opencode", "1.19.5", true, true},
      {"claude-code", "Claude Code", root + "/bin/claude", "2.1.347", true, true},
      {"codex", "Codex CLI", root + "/prefix/bin/codex", "0.177.3", true, true},
      {"pi", "pi", root + "/home/.local/bin/pi", "1.6.0", true, true},
  };
  EXPECT_EQ(entries, expected);
#endif
}

TEST(DetectAgents, NothingInstalledGivesFourEmptyEntries) {
  LocalMachine m;
  // Takes /usr/bin and /bin off the PATH, where the machine running the test may have a real agent
  // or npm.
  m.environment.set("PATH", (m.dir / "bin").string());
  const auto entries = m.discovery().detect_agents();
  ASSERT_EQ(entries.size(), 4u);
  const char* ids[] = {"opencode", "claude-code", "codex", "pi"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i], (AgentEntry{ids[i], std::string(agent_table()[i].name), std::nullopt,
                                      std::nullopt, false, false}));
  }
}

TEST(DetectAgents, SilentOrHangingProbeLeavesTheVersionOut) {
  LocalMachine m;
#ifdef _WIN32
  write_batch_script(m.dir / "bin/claude.cmd", {"exit /b 1"});
  // Loops without end, so only the time limit can stop this probe.
  write_batch_script(m.dir / "bin/codex.cmd", {":again", "goto again"});
#else
  write_script(m.dir / "bin/claude", "exit 1\n");
  // exec makes sleep the child itself, so ending the child leaves no second process that could
  // hold its output open.
  write_script(m.dir / "bin/codex", "exec sleep 30\n");
#endif
  const auto started = std::chrono::steady_clock::now();
  // The 300 ms limit must end a probe that would otherwise run 30 s or forever. The bound of 10 s
  // below lies far from both, which leaves room for a slow machine.
  auto discovery = m.discovery(300ms);
  const auto claude = discovery.detect_agent(agent_table()[1]);
  const auto codex = discovery.detect_agent(agent_table()[2]);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Being installed depends on the file that was found, not on the probe, so a failed or stopped
  // probe costs only the version.
  EXPECT_TRUE(claude.installed);
  EXPECT_EQ(claude.version, std::nullopt);
  EXPECT_TRUE(codex.installed);
  EXPECT_EQ(codex.version, std::nullopt);
}

}  // namespace
}  // namespace quilltap::agents::agent_discovery
