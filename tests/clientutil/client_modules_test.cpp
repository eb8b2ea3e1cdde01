/*
 * Tests the two script modules the game client requires, running checks written in Lua against the
 * real C++ functions. Bridge joins a temporary folder, a recording log, desktop files and a Lua
 * runtime, and registers the modules. Its run() hands the names of failed checks back through the
 * global FAILED, while uncaught errors gather in a list of their own. Some tests also compare log
 * lines or files on disk, and the last loads a client module from a zip archive.
 */
#include "launcher/clientutil/client_modules.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/desktop/lua_runtime.h"
#include "support/temp_dir.h"

namespace launcher::clientutil {
namespace {

using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

// Checks written in the game client's own language; each failing check names itself in FAILED.
const char* kPrelude = R"(
  local failures = {}
  function check(ok, label) if not ok then failures[#failures + 1] = label end end
  function finish() FAILED = table.concat(failures, "; ") end
)";

// Members are built in the order declared: files needs dir, and lua needs globals and log.
struct Bridge {
  TempDir dir;
  platform::Globals globals;
  std::vector<std::string> lines;
  platform::Log log{[this](const std::string& l) { lines.push_back(l); }};
  platform::DesktopFiles files{dir.path(), dir.path()};
  platform::LuaRuntime lua{globals, log};
  std::vector<std::string> errors;

  // The callback keeps its own copy of platformName, so it stays usable after the constructor's
  // argument is gone.
  explicit Bridge(std::string platformName = "android") {
    lua.setUncaughtErrorReporter([this](const std::string& e, const std::string&) { errors.push_back(e); });
    registerClientModules(lua, files, log, [platformName] { return platformName; });
    globals.set("TEST_DIR", dir.path());
  }

  // Runs the checks and gives the failed ones ("" when all passed).
  std::string run(const std::string& checks) {
    // Set before the run, so a script that stops before finish() leaves a text that is not empty
    // and cannot pass for success.
    globals.set("FAILED", "not finished");
    EXPECT_TRUE(lua.runString(std::string(kPrelude) + checks + "\nfinish()", "=checks"));
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
    return globals.text("FAILED");
  }
};

TEST(ClientModulesTest, StringUtilResultsCrossAsTheGameClientExpects) {
  Bridge bridge;
  // select("#") counts results, which tells one from two even if the second is nil. 3725.9 s is 1
  // h, 2 min and 5 s with the fraction dropped. Splitting "a::b::c" at "::" moves on by one
  // character after a match, hence ":b" and ":c"; the pattern "%d" matches three digits in "12ab3"
  // and leaves "", "", "ab" and "". getCharFromString gives bytes, so two characters of three
  // bytes make six entries.
  EXPECT_EQ(bridge.run(R"lua(
    local S = require("script.util.StringUtil")
    check(S == require("script.util.StringUtil"), "one module table")

    check(S.formatDuration(3725.9) == "01:02:05", "formatDuration")
    check(S.formatDuration("59") == "00:00:59", "formatDuration of numeric text")
    check(S.fixImageName("http://x/a.png?v=2") == "http://x/a.png", "fixImageName drops the query")
    check(S.fixImageName("bigjpg.png") == "bigjpg", "fixImageName bigjpg")

    check(select("#", S.getInterceptString("name_12", "_")) == 2, "two results on a match")
    local text, at = S.getInterceptString("name_12", "_", true)
    check(text == "name_" and at == 5, "intercept with keep")
    check(select("#", S.getInterceptString("name", "_")) == 1, "one result without a match")
    check(S.getInterceptString("name", "_") == "name", "whole text without a match")

    check(S.trim(nil) == "" and S.trim() == "" and S.trim(" a\tb ") == "a\tb", "trim")

    for _, name in ipairs({"split", "separateStirng"}) do
      local pieces = S[name]("a::b::c", "::")
      check(#pieces == 3 and pieces[1] == "a" and pieces[2] == ":b" and pieces[3] == ":c", name .. " sequence")
      check(#S[name]("", ",") == 1, name .. " of empty text")
    end
    check(#S.split("12ab3", "%d") == 4, "split takes a pattern")

    check(S.removeHtmlTag("a<b>c</b>d") == "acd", "removeHtmlTag")
    local bytes = S.getCharFromString("\228\189\160\229\165\189")
    check(#bytes == 6 and bytes[1] == "\228" and bytes[6] == "\189", "getCharFromString bytes")
    check(#S.getCharFromString("") == 0, "getCharFromString empty")
  )lua"),
            "");
}

TEST(ClientModulesTest, JsonToTableGivesTablesAndRaisesNoJson) {
  Bridge bridge;
  // Failures must arrive as Lua errors that pcall can catch. Input that is Lua code has to fail as
  // bad JSON; were it executed, os.exit(3) would end the test process.
  EXPECT_EQ(bridge.run(R"lua(
    local S = require("script.util.StringUtil")
    local t = S.jsonToTable('{"name":"x","n":2,"on":true,"gone":null,"pos":{"y":{"z":"deep"}},"list":[1,2,3]}')
    check(type(t) == "table" and t.name == "x" and t.n == 2 and t.on == true, "object fields")
    check(t.gone == nil, "null member left out")
    check(t.pos.y.z == "deep", "nested object")
    check(#t.list == 3 and t.list[3] == 3, "array as sequence")
    check(S.jsonToTable("7") == 7 and S.jsonToTable("null") == nil, "scalars")

    local ok, err = pcall(S.jsonToTable, "{broken")
    check(not ok and type(err) == "string" and err:sub(1, 7) == "no json", "malformed: " .. tostring(err))
    ok, err = pcall(S.jsonToTable, "os.exit(3)")
    check(not ok and err:sub(1, 7) == "no json", "never run")

    ok, err = pcall(S.split, "abc", "%")
    check(not ok and err:find("malformed pattern", 1, true) ~= nil, "bad pattern: " .. tostring(err))
    ok, err = pcall(S.split, {}, ",")
    check(not ok and err == "bad argument #1 to 'split' (string expected, got table)", "bad argument: " .. tostring(err))
  )lua"),
            "");
}

TEST(ClientModulesTest, FileUtilThroughTheBridge) {
  Bridge bridge;
  std::filesystem::create_directories(bridge.dir.file("have"));
  // The NUL inside "A\0B" shows that content crosses by length. A missing file reads as nil and
  // checks as false, but a folder that cannot be made gives nil, not false.
  EXPECT_EQ(bridge.run(R"lua(
    local F = require("script.util.FileUtil")
    local path = TEST_DIR .. "f.bin"
    check(select("#", F.writeFile(path, "A\0B")) == 0, "writeFile returns nothing")
    check(F.readFile(path) == "A\0B", "readFile bytes")
    check(F.readFile(TEST_DIR .. "missing") == nil, "readFile missing is nil")
    check(F.checkFile(path) == true, "checkFile without a code")
    check(F.checkFile(TEST_DIR .. "missing") == false, "checkFile missing")
    check(F.checkFile(path, "2d32c0ac0bcc0bd4e0e5df36d2ebf2cd") == false, "checkFile other code")
    check(F.checkDirOK(TEST_DIR .. "have") == true, "checkDirOK existing")
    check(F.checkDirOK(TEST_DIR .. "new") == true, "checkDirOK created")
    check(F.checkDirOK(TEST_DIR .. "no/parent") == nil, "checkDirOK absent")
    F.removeFile(path)
    check(F.readFile(path) == nil, "removeFile deletes")
  )lua"),
            "");
  EXPECT_TRUE(std::filesystem::is_directory(bridge.dir.file("new")));
  // checkFile logs the name and the wanted code on each call, and the local code when the file
  // exists and a code was given. Reading, writing and removing log nothing. The checksum input
  // gets its length of 3 explicitly, as a plain literal would end at the NUL.
  const std::vector<std::string> fileLog = {
      "fileName=" + bridge.dir.file("f.bin"), "remote file cryptoCode=nil",
      "fileName=" + bridge.dir.file("missing"), "remote file cryptoCode=nil",
      "fileName=" + bridge.dir.file("f.bin"), "remote file cryptoCode=2d32c0ac0bcc0bd4e0e5df36d2ebf2cd",
      "local  file cryptoCode=" + md5OfHexText(std::string("A\0B", 3)),
      "path create OK------> " + bridge.dir.file("new"),
  };
  EXPECT_EQ(bridge.lines, fileLog);
}

TEST(ClientModulesTest, RemoveFileOnWindowsLeavesAnEmptyFile) {
  Bridge bridge("windows");
  writeText(bridge.dir.file("keep.txt"), "content");
  // There is no check() in this script, so "" means that it ran through to finish() without an
  // error.
  EXPECT_EQ(bridge.run(R"lua(require("script.util.FileUtil").removeFile(TEST_DIR .. "keep.txt"))lua"), "");
  ASSERT_TRUE(std::filesystem::exists(bridge.dir.file("keep.txt")));
  EXPECT_EQ(readText(bridge.dir.file("keep.txt")), "");
}

// The way the game client meets the modules: its own module, loaded from a script archive.
TEST(ClientModulesTest, AGameClientFromAnArchiveUsesBothModules) {
  Bridge bridge;
  // Splits "s1,s2,,s3" at the commas into four pieces, the third empty, and joins them with "|" to
  // "s1|s2||s3"; the JSON number has to join as 8080 with no decimal part.
  const std::string client = R"(
    local S = require("script.util.StringUtil")
    local F = require("script.util.FileUtil")
    return { start = function()
      local conf = S.jsonToTable(F.readFile(TEST_DIR .. "conf.json"))
      F.writeFile(TEST_DIR .. "out.txt", table.concat(S.split(conf.servers, ","), "|") .. "@" .. conf.port)
    end }
  )";
  std::string zipPath = bridge.dir.file("game.zip");
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  // With 0 as the last argument libzip neither copies nor frees the buffer, so client must stay
  // alive until zip_close, which is when the archive is written.
  zip_source_t* src = zip_source_buffer(z, client.data(), client.size(), 0);
  ASSERT_GE(zip_file_add(z, "script/GameClient.lua", src, ZIP_FL_OVERWRITE), 0);
  ASSERT_EQ(zip_close(z), 0);
  writeText(bridge.dir.file("conf.json"), R"({"servers":"s1,s2,,s3","port":8080})");

  ASSERT_TRUE(bridge.lua.loadArchive(zipPath));
  EXPECT_TRUE(bridge.lua.callModuleFunction("script.GameClient", "start"));
  EXPECT_TRUE(bridge.errors.empty()) << (bridge.errors.empty() ? "" : bridge.errors.front());
  EXPECT_EQ(readText(bridge.dir.file("out.txt")), "s1|s2||s3@8080");
}

}  // namespace
}  // namespace launcher::clientutil
