/*
 * Checks how registry settings are read, from export text and from the system. RegHive::Parse
 * turns a whole text into the keys and values of one hive, and the RegText tests query the result
 * with ReadValue, KeyExists and Subkeys. Outside Windows, the registry functions answer the same
 * questions from one file per hive, which the RegistryFiles tests write first. On Windows, a test
 * writes real keys through the Win32 API and reads them back through Env. Lookups follow the same
 * rules throughout: letter case is ignored, but a stray backslash in a key makes it a different
 * key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/RegText.h"
#include "scoped_env.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "platform/Registry.h"
#endif

namespace zt::platform::registry {
namespace {

using Names = std::vector<std::string>;

// Relative to the hive, without a backslash at either end, as the lookups require.
constexpr const char* kPaths = "Software\\Morlake\\SALES\\Paths";

// Text of a value, or "<none>" when the value cannot be read.
std::string Read(const RegHive& hive, const std::string& key,
                 const std::string& value) {
  std::string data;
  // A separate text for a missing value keeps it apart from one that exists and is empty.
  return hive.ReadValue(key, value, &data) ? data : "<none>";
}

TEST(RegText, StringValuesEscapesAndNames) {
  // Two layers of escapes apply: the C++ source doubles each backslash and so does the export
  // text. Four here are two in the text and one in the value read.
  const RegHive hive = RegHive::Parse(
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\SALES\\Paths]\n"
      "\"Server\"=\"D:\\\\Data\\\\Sales\\\\\"\n"
      "\"Quote\"=\"say \\\"hi\\\"\"\n"
      "\"Lone\"=\"C:\\Data\"\n"
      "\"Empty\"=\"\"\n"
      "\"Na\\\"me\"=\"odd name\"\n"
      "@=\"default\"\n"
      "  \"Spaced\" = \"x\"  ; a comment\n",
      Hive::kLocalMachine);
  // Keys must match as a whole: neither the parent of a key nor a path below it finds its values.
  // The empty value name stands for the default value, written as @ in the text.
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {kPaths, "Server", "D:\\Data\\Sales\\"},
      {kPaths, "Quote", "say \"hi\""},
      {kPaths, "Lone", "C:\\Data"},  // a '\' before another letter stays
      {kPaths, "Empty", ""},
      {kPaths, "Na\"me", "odd name"},
      {kPaths, "", "default"},
      {kPaths, "Spaced", "x"},
      {"software\\MORLAKE\\sales\\paths", "SERVER", "D:\\Data\\Sales\\"},
      {"Software\\Morlake\\SALES\\Paths\\", "Server", "<none>"},
      {"\\Software\\Morlake\\SALES\\Paths", "Server", "<none>"},
      {kPaths, "Missing", "<none>"},
      {"Software\\Morlake\\SALES", "Server", "<none>"},
      {"Software\\Morlake\\SALES\\Paths\\More", "Server", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(hive, c.key, c.value), c.want) << c.key << " / " << c.value;
  }
}

TEST(RegText, DamagedAndForeignLinesAreSkippedAlone) {
  // A line that cannot be used is dropped by itself, and the lines after it still count. An
  // unclosed section header is the exception, since the values under it have no known key and must
  // not fall to the section before.
  const RegHive hive = RegHive::Parse(
      "REGEDIT4\n"
      "\"Orphan\"=\"before any section\"\n"
      "[HKEY_LOCAL_MACHINE\\A]\n"
      "\"Good1\"=\"1\"\n"
      "\"Open\"=\"no closing quote\n"
      "\"NoEquals\" \"x\"\n"
      "\"Tail\"=\"x\" junk\n"
      "Bare=\"x\"\n"
      "\"Num\"=dword:00000001\n"
      "\"Bin\"=hex:01,02,\\\n"
      "  03,04,\\\n"
      "  05\n"
      "\"Good2\"=\"2\"\n"
      "\"Gone\"=-\n"
      "[HKEY_LOCAL_MACHINE\\Broken\n"
      "\"InBroken\"=\"must not land in A\"\n"
      "[HKEY_CURRENT_USER\\A]\n"
      "\"User\"=\"other hive\"\n"
      "[-HKEY_LOCAL_MACHINE\\A]\n"
      "\"Deleted\"=\"deletion section\"\n"
      "[HKEY_LOCAL_MACHINE\\A]\n"
      "\"Good1\"=\"later wins\"\n"
      "\"Good3\"=\"3\"\n",
      Hive::kLocalMachine);
  EXPECT_EQ(Read(hive, "A", "Good1"), "later wins");
  // This value follows a hex value spread over three lines, so its continuation lines must not
  // swallow what comes next. It also survives the deletion section, which removes nothing here.
  EXPECT_EQ(Read(hive, "A", "Good2"), "2");
  EXPECT_EQ(Read(hive, "A", "Good3"), "3");
  for (const char* name : {"Orphan", "Open", "NoEquals", "Tail", "Bare", "Num",
                           "Bin", "Gone", "InBroken", "User", "Deleted"}) {
    EXPECT_EQ(Read(hive, "A", name), "<none>") << name;
  }
  // Neither the unclosed header nor the other hive's section adds a key, and the reopened A is
  // listed once.
  EXPECT_FALSE(hive.KeyExists("Broken"));
  EXPECT_EQ(hive.Subkeys(""), Names{"A"});
}

TEST(RegText, EncodingsAndLineEnds) {
  // Its bytes are UTF-8, the form in which values are returned whatever the encoding of the text.
  const std::string body =
      "[HKEY_CURRENT_USER\\Software\\Morlake\\SALES\\Paths]\r\n"
      "\"DataPath\"=\"/home/ann/sales \xC3\xA9\xF0\x9F\x98\x80\"\r\n";
  std::string utf16 = "\xFF\xFE";  // as regedit writes it
  for (char16_t u : std::u16string(
           u"Windows Registry Editor Version 5.00\r\n\r\n"
           u"[HKEY_CURRENT_USER\\Software\\Morlake\\SALES\\Paths]\r\n"
           u"\"DataPath\"=\"/home/ann/sales \u00e9\U0001F600\"\r\n")) {
    // Low byte first, as the mark FF FE announces: U+00E9 becomes E9 00. U+1F600 takes two units,
    // D83D and DE00, which the parser has to join into one character of four UTF-8 bytes.
    utf16 += char(u & 0xFF);
    utf16 += char(u >> 8);
  }
  struct Case {
    const char* label;
    std::string text;
  } cases[] = {
      {"plain CRLF", "REGEDIT4\r\n" + body},
      {"UTF-8 mark", "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n" + body},
      {"UTF-16LE", utf16},
  };
  for (const Case& c : cases) {
    const RegHive hive = RegHive::Parse(c.text, Hive::kCurrentUser);
    EXPECT_EQ(Read(hive, kPaths, "DataPath"), "/home/ann/sales \xC3\xA9\xF0\x9F\x98\x80")
        << c.label;
  }
}

TEST(RegText, KeysExistThroughDeeperKeysAndListInFileOrder) {
  // The short form HKLM names the same hive. Keys that differ only in case are one key, listed
  // with the spelling and at the place of their first appearance: STOCK is known from the first
  // line, though its parent has no section of its own.
  const RegHive hive = RegHive::Parse(
      "[HKLM\\Software\\Morlake\\STOCK\\Paths]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\SALES]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\sales\\Paths]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\ACCOUNTS]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\Stock\\Other]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\MorlakeX\\NOT]\n",
      Hive::kLocalMachine);
  EXPECT_EQ(hive.Subkeys("Software\\Morlake"),
            (Names{"STOCK", "SALES", "ACCOUNTS"}));
  EXPECT_EQ(hive.Subkeys("software\\morlake\\stock"), (Names{"Paths", "Other"}));
  // MorlakeX begins with the same letters but is a separate key, so names are compared part by
  // part and not as a prefix of the path.
  EXPECT_EQ(hive.Subkeys("Software"), (Names{"Morlake", "MorlakeX"}));
  EXPECT_EQ(hive.Subkeys("Software\\Morlake\\ACCOUNTS"), Names{});
  EXPECT_EQ(hive.Subkeys("Nowhere"), Names{});

  // The empty path is the hive itself.
  EXPECT_TRUE(hive.KeyExists(""));
  EXPECT_TRUE(hive.KeyExists("Software"));  // named only by deeper keys
  EXPECT_TRUE(hive.KeyExists("SOFTWARE\\morlake\\Stock\\PATHS"));
  EXPECT_FALSE(hive.KeyExists("Software\\Morlak"));
  // A doubled backslash contains an empty part, which matches no key.
  EXPECT_FALSE(hive.KeyExists("Software\\\\Morlake"));
  EXPECT_EQ(hive.Subkeys("Software\\\\Morlake"), Names{});
  EXPECT_FALSE(hive.KeyExists("Software\\Morlake\\ACCOUNTS\\Paths"));
}

TEST(RegText, EmptyAndGarbageTextIsAnEmptyHive) {
  // The second text has half a UTF-16 unit after its mark. The third needs its length of 10,
  // because a std::string made from the bare literal would stop at the first zero byte and be
  // empty.
  for (std::string text : {std::string(), std::string("\xFF\xFE\x01"),
                           std::string("\0\0[\n]\n[\\]\n", 10)}) {
    const RegHive hive = RegHive::Parse(text, Hive::kLocalMachine);
    EXPECT_EQ(hive.Subkeys(""), Names{});
    EXPECT_FALSE(hive.KeyExists("Software"));
  }
}

#ifndef _WIN32
// The files that stand for the two hives where there is no registry.
TEST(RegistryFiles, MachineAndUserFilesStandForTheirHives) {
  test::RegistryFolder reg;
  reg.WriteMachine(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Morlake\\SALES\\Paths]\n"
      "\"Server\"=\"/srv/data/sales\"\n");
  reg.WriteUser(
      "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Morlake\\HOME\\Paths]\n"
      "\"Server\"=\"/home/ann/data\"\n");
  std::string data;
  EXPECT_TRUE(ReadValue(Hive::kLocalMachine, kPaths, "server", &data));
  EXPECT_EQ(data, "/srv/data/sales");
  // The key exists in the machine file only, and a lookup in one hive does not fall back to the
  // other.
  EXPECT_FALSE(ReadValue(Hive::kCurrentUser, kPaths, "Server", &data));
  EXPECT_TRUE(ReadValue(Hive::kCurrentUser, "Software\\Morlake\\HOME\\Paths",
                        "Server", &data));
  EXPECT_EQ(data, "/home/ann/data");
  EXPECT_TRUE(KeyExists(Hive::kLocalMachine, "Software\\Morlake"));
  EXPECT_EQ(Subkeys(Hive::kCurrentUser, "Software\\Morlake"), Names{"HOME"});
}

TEST(RegistryFiles, MissingFilesAreEmptyAndChangesShowAtOnce) {
  test::RegistryFolder reg;
  std::string data;
  // With no file written yet, a lookup simply finds nothing.
  EXPECT_FALSE(ReadValue(Hive::kLocalMachine, kPaths, "Server", &data));
  EXPECT_FALSE(KeyExists(Hive::kCurrentUser, "Software"));
  EXPECT_EQ(Subkeys(Hive::kLocalMachine, ""), Names{});

  reg.WriteMachine("[HKEY_LOCAL_MACHINE\\Software\\Morlake\\SALES\\Paths]\n"
                   "\"Server\"=\"/old\"\n");
  EXPECT_TRUE(ReadValue(Hive::kLocalMachine, kPaths, "Server", &data));
  EXPECT_EQ(data, "/old");
  // Both texts have the same length, so a reader that kept the old content and compared sizes
  // would still answer "/old".
  reg.WriteMachine("[HKEY_LOCAL_MACHINE\\Software\\Morlake\\SALES\\Paths]\n"
                   "\"Server\"=\"/new\"\n");
  EXPECT_TRUE(ReadValue(Hive::kLocalMachine, kPaths, "Server", &data));
  EXPECT_EQ(data, "/new");
}

TEST(RegistryFiles, UserFileFollowsXdgConfigHomeThenHome) {
  test::TempDir home;
  test::TempDir xdg;
  // Taken out of the environment so that the location depends on XDG_CONFIG_HOME and HOME alone.
  test::ScopedEnvVar no_dir("ZTDB_REGISTRY_DIR", std::nullopt);
  test::ScopedEnvVar home_var("HOME", home.path());
  const std::string text =
      "[HKEY_CURRENT_USER\\Software\\Morlake\\SALES\\Paths]\n"
      "\"DataPath\"=\"from ";
  // Both files exist throughout, and the label in the value tells which one was read.
  for (const auto& [dir, label] : {std::pair{home.path() + "/.config", "home"},
                                   std::pair{xdg.path(), "xdg"}}) {
    std::filesystem::create_directories(dir + "/ztdb");
    const std::string t = text + label + "\"\n";
    test::WriteAll(dir + "/ztdb/user.reg", std::vector<uint8_t>(t.begin(), t.end()));
  }
  // XDG_CONFIG_HOME counts only when it holds an absolute path. Unset, empty or relative, it gives
  // way to .config below HOME.
  struct Case {
    std::optional<std::string> xdg_value;
    const char* want;
  } cases[] = {
      {xdg.path(), "from xdg"},
      {std::nullopt, "from home"},
      {"", "from home"},
      {"relative/dir", "from home"},
  };
  for (const Case& c : cases) {
    test::ScopedEnvVar xdg_var("XDG_CONFIG_HOME", c.xdg_value);
    std::string data;
    EXPECT_TRUE(ReadValue(Hive::kCurrentUser, kPaths, "DataPath", &data));
    EXPECT_EQ(data, c.want) << c.xdg_value.value_or("<unset>");
  }
}

#else
// The system's own registry, written here through the Win32 API and read
// through the Env, in a key of this test's own below the current user.
TEST(WindowsRegistry, ValuesKeysAndSubkeysComeFromTheSystem) {
  // The process id keeps test runs at the same time out of each other's keys.
  const std::wstring base = L"Software\\ZtdbTest" + std::to_wstring(GetCurrentProcessId());
  // ASSERT_EQ leaves just this lambda, which therefore has to return nothing. RegCreateKeyExW also
  // creates the missing keys along the path.
  auto setString = [&](const std::wstring& key, const wchar_t* name, const std::wstring& text) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base + key).c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating zero: the 8 characters of D:\Stock take 9
    // * 2 = 18.
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
  };
  setString(L"\\Morlake\\STOCK\\Paths", L"Server", L"D:\\Stock");
  setString(L"\\Morlake\\SALES\\Paths", L"Server", L"D:\\Daten \u00e4");
  // A null name sets the default value, which is read back below with an empty name.
  setString(L"\\Morlake\\SALES\\Paths", nullptr, L"the default");
  HKEY h = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, (base + L"\\Morlake\\SALES\\Paths").c_str(), 0, KEY_WRITE, &h);
  const DWORD number = 7;
  RegSetValueExW(h, L"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(h);

  Env* env = Env::Default();
  // Copying unit by unit is enough because base holds ASCII characters only.
  std::string root(base.begin(), base.end());
  std::string data;
  EXPECT_TRUE(env->ReadRegistryValue(Hive::kCurrentUser, root + "\\morlake\\SALES\\Paths",
                                     "SERVER", &data));
  EXPECT_EQ(data, "D:\\Daten \xc3\xa4");  // UTF-8
  EXPECT_TRUE(env->ReadRegistryValue(Hive::kCurrentUser, root + "\\Morlake\\SALES\\Paths", "",
                                     &data));
  EXPECT_EQ(data, "the default");
  EXPECT_FALSE(env->ReadRegistryValue(Hive::kCurrentUser, root + "\\Morlake\\SALES\\Paths",
                                      "Count", &data));  // not a string
  EXPECT_FALSE(env->ReadRegistryValue(Hive::kLocalMachine, root + "\\Morlake\\SALES\\Paths",
                                      "Server", &data));  // the other hive
  EXPECT_TRUE(env->RegistryKeyExists(Hive::kCurrentUser, root + "\\Morlake"));
  // The Env refuses a trailing, doubled or leading backslash, just as RegHive does.
  for (const std::string& bad : {root + "\\Morlake\\", root + "\\\\Morlake", "\\" + root}) {
    EXPECT_FALSE(env->RegistryKeyExists(Hive::kCurrentUser, bad)) << bad;
  }
  EXPECT_FALSE(env->RegistryKeyExists(Hive::kCurrentUser, root + "\\Nothing"));
  // The registry lists subkeys in name order, whatever the order of writing.
  EXPECT_EQ(env->RegistrySubkeys(Hive::kCurrentUser, root + "\\Morlake"),
            (Names{"SALES", "STOCK"}));
  // Deletes the key with all that was written below it, so the user's registry is left as it was
  // found.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str()), ERROR_SUCCESS);
}
#endif

}  // namespace
}  // namespace zt::platform::registry
