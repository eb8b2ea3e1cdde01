/*
 * Exercises a Lua runtime tied to a host: scripts load from zip archives or strings, settings are
 * shared as globals, and host objects and modules can be called from Lua and Lua functions from
 * the host. Values are converted on the way in both directions. Failures do not reach the host as
 * exceptions in these cases: calls return false or no value, and uncaught script errors go to a
 * reporter. The tests read outcomes through the shared globals, the captured log lines and the
 * collected errors.
 */
#include "launcher/platform/desktop/lua_runtime.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <vector>

#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

using testing_support::TempDir;

// Writes a zip archive holding the given (entry name, content) pairs.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    // The final 0 tells libzip not to free the buffer. It reads the data only at zip_close, so the
    // entries must stay alive until then, which the caller's vector ensures.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  // The archive is written to disk here; before this call there is no finished file to load.
  ASSERT_EQ(zip_close(z), 0);
}

// Builds a runtime whose log lines and uncaught errors can be inspected. The members are
// initialized in order: globals and log come before lua, which is built from them. The callbacks
// capture this, so the object must stay where it was created.
struct Runtime {
  Globals globals;
  std::vector<std::string> lines;
  Log log{[this](const std::string& l) { lines.push_back(l); }};
  LuaRuntime lua{globals, log};
  std::vector<std::pair<std::string, std::string>> errors;
  Runtime() {
    lua.setUncaughtErrorReporter([this](const std::string& e, const std::string& t) { errors.emplace_back(e, t); });
  }
};

TEST(LuaRuntimeTest, ArchiveModulesLoadByDottedNameNewestArchiveFirst) {
  TempDir dir;
  // The entry path gives the module name: script/GameClient.lua is required as script.GameClient.
  writeZip(dir.file("game.zip"), {{"script/GameClient.lua", "return { start = function() RESULT = 'v1' end }"},
                                  {"script/util/Helper.lua", "return 42"},
                                  {"readme.txt", "not a module"}});
  writeZip(dir.file("patch.zip"), {{"script/GameClient.lua", "return { start = function() RESULT = 'v2' end }"}});
  Runtime rt;
  ASSERT_TRUE(rt.lua.loadArchive(dir.file("game.zip")));
  ASSERT_TRUE(rt.lua.callModuleFunction("script.GameClient", "start"));
  EXPECT_EQ(rt.globals.text("RESULT"), "v1");
  EXPECT_TRUE(rt.lua.runString("assert(require('script.util.Helper') == 42)", "=t"));

  // A forgotten module loads anew, from the newest archive that has it.
  ASSERT_TRUE(rt.lua.loadArchive(dir.file("patch.zip")));
  // Lua's require hands back a module that is already loaded, so "v2" can appear only after the
  // old copy is forgotten.
  rt.lua.forgetModule("script.GameClient");
  EXPECT_FALSE(rt.lua.isModuleLoaded("script.GameClient"));
  ASSERT_TRUE(rt.lua.callModuleFunction("script.GameClient", "start"));
  EXPECT_EQ(rt.globals.text("RESULT"), "v2");
  EXPECT_TRUE(rt.errors.empty());
}

TEST(LuaRuntimeTest, CompiledChunksLoadFromArchives) {
  TempDir dir;
  Runtime compiler;
  // The upper-case name makes BYTES a setting, which is how the bytecode gets out to the host. It
  // is binary, so strings must cross without being cut at a zero byte.
  ASSERT_TRUE(compiler.lua.runString("BYTES = string.dump(function() return { answer = 7 } end)", "=c"));
  std::string bytecode = compiler.globals.text("BYTES");
  ASSERT_FALSE(bytecode.empty());
  // The entry keeps the .lua name although it holds bytecode, so the loader has to go by the
  // content.
  writeZip(dir.file("bc.zip"), {{"script/Compiled.lua", bytecode}});
  Runtime rt;
  ASSERT_TRUE(rt.lua.loadArchive(dir.file("bc.zip")));
  EXPECT_TRUE(rt.lua.runString("assert(require('script.Compiled').answer == 7)", "=t"));
}

TEST(LuaRuntimeTest, MissingOrCorruptArchiveIsSkippedWithAReason) {
  TempDir dir;
  // The text opens with a zip entry signature but has no central directory, which a zip reader
  // needs to find its entries.
  testing_support::writeText(dir.file("broken.zip"), "PK\x03\x04 this is not really a zip archive");
  Runtime rt;
  for (const std::string name : {"missing.zip", "broken.zip"}) {
    SCOPED_TRACE(name);
    // Clearing the lines first lets the check below demand exactly one line for each archive.
    rt.lines.clear();
    EXPECT_FALSE(rt.lua.loadArchive(dir.file(name)));
    ASSERT_EQ(rt.lines.size(), 1u);
    EXPECT_NE(rt.lines[0].find("script archive skipped: " + dir.file(name)), std::string::npos) << rt.lines[0];
  }
  EXPECT_TRUE(rt.lua.archiveModules().empty());
}

TEST(LuaRuntimeTest, SettingsAreGlobalsBothWays) {
  Runtime rt;
  rt.globals.set("FORCEUPGRADE", "1");
  // Lua counts from 1, so the second host is HOSTS[2] in the script.
  rt.globals.set("HOSTS", Value::list(std::vector<std::string>{"http://a", "http://b"}));
  ASSERT_TRUE(rt.lua.runString(R"(
    assert(FORCEUPGRADE == "1")
    assert(HOSTS[2] == "http://b")
    FORCEUPGRADE = "0"          -- an existing setting
    NEW_SETTING = 5             -- an upper-case name becomes a setting
    AppVersion = "2.0.0"        -- a mixed-case setting
    localThing = { x = 1 }      -- an ordinary script global stays in the script
  )", "=t"));
  EXPECT_EQ(rt.globals.text("FORCEUPGRADE"), "0");
  EXPECT_EQ(rt.globals.get("NEW_SETTING"), Value(5));
  EXPECT_EQ(rt.globals.text("AppVersion"), "2.0.0");
  EXPECT_FALSE(rt.globals.has("localThing"));
  // hasGlobal asks the script's side, where the table lives, while globals.has sees only settings.
  EXPECT_TRUE(rt.lua.hasGlobal("localThing"));
  // Changes on the host side are seen by the next read in the script.
  rt.globals.set("FORCEUPGRADE", "1");
  EXPECT_TRUE(rt.lua.runString("assert(FORCEUPGRADE == '1')", "=t"));
}

TEST(LuaRuntimeTest, UncaughtErrorGoesToTheReporterWithATraceback) {
  Runtime rt;
  EXPECT_FALSE(rt.lua.runString("local function inner() error('boom') end\ninner()", "=game"));
  ASSERT_EQ(rt.errors.size(), 1u);
  EXPECT_EQ(rt.errors[0].first, "game:1: boom");
  EXPECT_NE(rt.errors[0].second.find("stack traceback:"), std::string::npos);
  EXPECT_NE(rt.errors[0].second.find("inner"), std::string::npos);
  // The traceback must not show the runtime's own handler, only the script's frames.
  EXPECT_EQ(rt.errors[0].second.find("messageHandler"), std::string::npos);
}

TEST(LuaRuntimeTest, HostObjectsAndModulesCrossTheBridge) {
  Runtime rt;
  std::vector<std::vector<Value>> calls;
  // The first list holds plain fields, the second the functions a script can call on the object.
  rt.lua.setGlobalObject("update", {{"name", Value("update")}},
                         {{"updateSelf", [&](const std::vector<Value>& args) {
                             calls.push_back(args);
                             return std::vector<Value>{};
                           }}});
  // "two" returns its argument and an empty value, so a table with both list items and a named key
  // makes the round trip, and the empty value arrives as nil. "fail" throws on the host side, and
  // pcall receives the bare message without a position.
  rt.lua.registerHostModule("script.util.Echo",
                            {{"two", [](const std::vector<Value>& a) { return std::vector<Value>{a.at(0), Value()}; }},
                             {"fail", [](const std::vector<Value>&) -> std::vector<Value> {
                                throw ScriptError{"no json"};
                              }}});
  ASSERT_TRUE(rt.lua.runString(R"(
    assert(update.name == "update")
    update:updateSelf("/tmp/new.zip")
    local Echo = require("script.util.Echo")
    local a, b = Echo.two({ 1, 2, k = "v" })
    assert(a[2] == 2 and a.k == "v" and b == nil)
    local ok, err = pcall(Echo.fail)
    assert(not ok and err == "no json", tostring(err))
  )", "=t")) << (rt.errors.empty() ? "" : rt.errors[0].first);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);  // the object itself is not passed on
  EXPECT_EQ(calls[0][0], Value("/tmp/new.zip"));
  rt.lua.removeGlobal("update");
  EXPECT_FALSE(rt.lua.hasGlobal("update"));
}

TEST(LuaRuntimeTest, ModulesWithFieldsRefusedNamesAndGlobalFunctionCalls) {
  Runtime rt;
  auto fields = std::make_shared<Table>();
  fields->array = {Value("first")};
  fields->fields["platform"] = "ios";
  // The last argument supplies the module's data: list items become m[1] and up, named fields
  // become m.platform, next to the function f. A key that was not given reads as nil.
  rt.lua.registerHostModule("m.withFields",
                            {{"f", [](const std::vector<Value>&) { return std::vector<Value>{Value(7)}; }}},
                            Value(fields));
  rt.lua.refuseModule("m.refused", "it is the launcher's own");
  ASSERT_TRUE(rt.lua.runString(R"(
    local m = require("m.withFields")
    assert(m == require("m.withFields") and m[1] == "first" and m.platform == "ios" and m.model == nil and m.f() == 7)
    local ok, err = pcall(require, "m.refused")
    assert(not ok and err == "module 'm.refused' is not available to scripts: it is the launcher's own", err)
    function TWICE(a, b) return a * 2, b .. b end
    function RAISES() error("rule broke", 0) end
    NOT_A_FUNCTION = 3
  )", "=t")) << (rt.errors.empty() ? "" : rt.errors[0].first);
  // 4 * 2 is 8 and "ab" joined to itself is "abab". Both results come back, in order.
  EXPECT_EQ(rt.lua.callGlobalFunction("TWICE", {Value(4), Value("ab")}), (std::vector<Value>{8, "abab"}));
  // A name that is absent or holds no function gives no value and reports nothing. A function that
  // raises gives no value either, but the reporter hears of it, which is the only way to tell the
  // cases apart.
  EXPECT_EQ(rt.lua.callGlobalFunction("NOT_A_FUNCTION", {}), std::nullopt);
  EXPECT_EQ(rt.lua.callGlobalFunction("ABSENT", {}), std::nullopt);
  EXPECT_TRUE(rt.errors.empty());
  EXPECT_EQ(rt.lua.callGlobalFunction("RAISES", {}), std::nullopt);
  ASSERT_EQ(rt.errors.size(), 1u);
  // Level 0 in the script's error call leaves out the position, so the message arrives exactly as
  // written.
  EXPECT_EQ(rt.errors[0].first, "rule broke");
  // A function under a setting's name stays a function, and the setting is gone.
  EXPECT_TRUE(rt.globals.has("NOT_A_FUNCTION"));
  ASSERT_TRUE(rt.lua.runString("NOT_A_FUNCTION = function() return 'now one' end", "=t"));
  EXPECT_FALSE(rt.globals.has("NOT_A_FUNCTION"));
  EXPECT_EQ(rt.lua.callGlobalFunction("NOT_A_FUNCTION", {}), (std::vector<Value>{"now one"}));
  // Forgetting also lifts the refusal: the next require fails with the ordinary "not found"
  // message instead of the given reason.
  rt.lua.forgetModule("m.refused");
  EXPECT_FALSE(rt.lua.runString("require('m.refused')", "=t"));
  EXPECT_NE(rt.errors.back().first.find("module 'm.refused' not found"), std::string::npos) << rt.errors.back().first;
}

TEST(LuaRuntimeTest, PrintGoesThroughTheLogAndStopsWhenSilenced) {
  Runtime rt;
  ASSERT_TRUE(rt.lua.runString("print('a', 1, nil)", "=t"));
  ASSERT_EQ(rt.lines.size(), 1u);
  // The arguments are joined by tabs into one line, and nil is spelled out.
  EXPECT_EQ(rt.lines[0], "a\t1\tnil");
  rt.log.silence();
  // After silence() both print and dump still run without an error, so scripts need no change;
  // their output just does not arrive.
  ASSERT_TRUE(rt.lua.runString("print('b') dump({})", "=t"));
  EXPECT_EQ(rt.lines.size(), 1u);
}

}  // namespace
}  // namespace launcher::platform
