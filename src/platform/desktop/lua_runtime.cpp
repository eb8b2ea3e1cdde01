/*
 * Runs scripts in one Lua state and carries calls, values and errors between them and the host.
 * The constructor hooks the global table, print and require, and stores the object's address in
 * the registry so that static callbacks can get back to it. Host calls into script code go through
 * protectedCall, where a raised error reaches the reporter through messageHandler before the stack
 * unwinds. In the other direction callHost reads the arguments, runs the stored host function and
 * pushes its results. Archives are read into memory in full, and later require calls are served
 * from there.
 */
#include "launcher/platform/desktop/lua_runtime.h"

#include <lua.hpp>
#include <zip.h>

#include <cstring>

#include "launcher/platform/desktop/lua_patterns.h"

namespace launcher::platform {

namespace {

constexpr const char* kRuntimeKey = "launcher.runtime";
// Deep enough for any document the game client parses (its JSON reader allows 200 levels).
constexpr int kMaxDepth = 256;

// Lua hands a callback only a lua_State, which may be a coroutine's. Coroutines share the registry
// of the main state, so the lookup works from them too; the constructor must have stored the key
// first.
LuaRuntime* runtimeOf(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kRuntimeKey);
  auto* rt = static_cast<LuaRuntime*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return rt;
}

// "script/GameClient.lua" -> "script.GameClient"; nullopt for entries that are not modules.
bool moduleNameOf(const std::string& entry, std::string* out) {
  std::string name = entry;
  for (const char* ext : {".lua", ".luac"}) {
    size_t n = std::strlen(ext);
    // The strict comparison refuses an entry named just ".lua", which would give an empty module
    // name. "a/b.luac" does not end in ".lua", so the second round matches it and gives "a.b".
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
      name.resize(name.size() - n);
      for (char& c : name)
        if (c == '/') c = '.';
      *out = name;
      return true;
    }
  }
  return false;
}

}  // namespace

LuaRuntime::LuaRuntime(Globals& globals, Log& log) : globals_(globals), log_(log), L_(luaL_newstate()) {
  luaL_openlibs(L_);
  lua_pushlightuserdata(L_, this);
  lua_setfield(L_, LUA_REGISTRYINDEX, kRuntimeKey);

  // Settings are not copied into the global table: a metatable forwards reads of absent names
  // and writes of setting names to Globals, so both sides always see one value.
  lua_pushvalue(L_, LUA_GLOBALSINDEX);
  lua_newtable(L_);
  lua_pushcfunction(L_, &LuaRuntime::globalIndex);
  lua_setfield(L_, -2, "__index");
  lua_pushcfunction(L_, &LuaRuntime::globalNewIndex);
  lua_setfield(L_, -2, "__newindex");
  lua_setmetatable(L_, -2);
  lua_pop(L_, 1);

  lua_pushcfunction(L_, &LuaRuntime::logPrint);
  lua_setglobal(L_, "print");
  lua_pushcfunction(L_, &LuaRuntime::logPrint);
  lua_setglobal(L_, "dump");

  // Archive searcher right after the preload searcher, ahead of the file searchers.
  lua_getglobal(L_, "package");
  lua_getfield(L_, -1, "loaders");
  int n = static_cast<int>(lua_objlen(L_, -1));
  // Moves from the top down so that no loader is overwritten before it has moved: with four
  // loaders, 4 goes to 5, 3 to 4 and 2 to 3, which leaves slot 2 free.
  for (int i = n; i >= 2; --i) {
    lua_rawgeti(L_, -1, i);
    lua_rawseti(L_, -2, i + 1);
  }
  lua_pushcfunction(L_, &LuaRuntime::searcher);
  lua_rawseti(L_, -2, 2);
  lua_pop(L_, 2);
}

// Closing the state can run finalizers, and those may call host functions. The members are
// destroyed only after this body, so hostFunctions_ and the reporter still exist at that point.
LuaRuntime::~LuaRuntime() { lua_close(L_); }

int LuaRuntime::globalIndex(lua_State* L) {
  LuaRuntime* rt = runtimeOf(L);
  if (lua_type(L, 2) != LUA_TSTRING) return 0;
  const Value& v = rt->globals_.get(lua_tostring(L, 2));
  push(L, v);
  return 1;
}

// Lua calls this only for names absent from the global table, with the table, key and value in
// slots 1 to 3. A setting goes to Globals and is not stored in the table, so the next access to it
// lands here or in globalIndex again.
int LuaRuntime::globalNewIndex(lua_State* L) {
  LuaRuntime* rt = runtimeOf(L);
  const int kind = lua_type(L, 3);
  // A function (or another value a setting cannot hold) stays in the script's own table, so a
  // replaced rule such as CONFIG_SCREEN_AUTOSCALE_CALLBACK is kept rather than turned into nil.
  const bool representable = kind == LUA_TNIL || kind == LUA_TBOOLEAN || kind == LUA_TNUMBER ||
                             kind == LUA_TSTRING || kind == LUA_TTABLE;
  // The old setting is cleared because the value is about to be stored in the table itself. From
  // then on Lua finds the name there and no longer asks the metatable, until a script assigns nil
  // to it.
  if (lua_type(L, 2) == LUA_TSTRING && !representable) {
    rt->globals_.set(lua_tostring(L, 2), Value());
  } else if (lua_type(L, 2) == LUA_TSTRING) {
    std::string name = lua_tostring(L, 2);
    if (Globals::isSettingName(name) || rt->globals_.has(name)) {
      rt->globals_.set(name, read(L, 3));
      return 0;
    }
  }
  // Must be the raw form: an ordinary assignment would call this handler again without end. It
  // takes the key and value from the top of the stack, so nothing may be left above them here.
  lua_rawset(L, 1);
  return 0;
}

int LuaRuntime::logPrint(lua_State* L) {
  LuaRuntime* rt = runtimeOf(L);
  int n = lua_gettop(L);
  std::string line;
  // Looked up after n was taken, so the function is not counted as an argument. It stays on top
  // between rounds, which is why each round can copy it from index -1.
  lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    const char* s = lua_tostring(L, -1);
    if (i > 1) line += '\t';
    line += s ? s : "";
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  rt->log_.write(line);
  return 0;
}

void LuaRuntime::appendModuleSearchPath(const std::string& entry) {
  searchPath_.push_back(entry);
  lua_getglobal(L_, "package");
  lua_getfield(L_, -1, "path");
  std::string path = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "";
  lua_pop(L_, 1);
  // The entry is joined to "?.lua" as it stands, so a folder needs its trailing slash: "mods/"
  // gives "mods/?.lua", while "mods" would give "mods?.lua". Being appended, it is tried after the
  // entries already there.
  path += ";" + entry + "?.lua";
  lua_pushstring(L_, path.c_str());
  lua_setfield(L_, -2, "path");
  lua_pop(L_, 1);
}

bool LuaRuntime::loadArchive(const std::string& fullPath) {
  int err = 0;
  zip_t* z = zip_open(fullPath.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    log_.write("script archive skipped: " + fullPath + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return false;
  }
  Archive archive{fullPath, {}};
  zip_int64_t count = zip_get_num_entries(z, 0);
  bool ok = true;
  std::string failure;
  for (zip_int64_t i = 0; i < count && ok; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string module;
    if (!moduleNameOf(st.name, &module)) continue;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      ok = false;
      failure = std::string(st.name) + ": " + zip_strerror(z);
      break;
    }
    std::string bytes;
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    // Zero is the normal end of an entry and a negative count a read error. The partial bytes are
    // still stored below, but the failure drops the whole local archive before it can reach
    // archives_.
    if (n < 0) {
      ok = false;
      failure = std::string(st.name) + ": " + zip_file_strerror(f);
    }
    zip_fclose(f);
    // Two entries can map to one name, such as "a/b.lua" and "a/b.luac"; the one later in the zip
    // replaces the earlier.
    archive.modules[module] = std::move(bytes);
  }
  zip_discard(z);
  if (!ok) {
    log_.write("script archive skipped: " + fullPath + ": " + failure);
    return false;
  }
  // Put in front because searcher goes from front to back, so a module in a newer archive hides
  // one of the same name in an older archive. Modules already in package.loaded are not affected
  // until forgetModule drops them.
  archives_.push_front(std::move(archive));
  return true;
}

std::vector<std::string> LuaRuntime::archiveModules() const {
  std::vector<std::string> out;
  for (const auto& a : archives_)
    for (const auto& [name, _] : a.modules) out.push_back(name);
  return out;
}

// Follows the contract of package.loaders: a function means the module was found, and a string
// means it was not, with require adding that text to its error message. A module that is found but
// does not compile raises at once, so require does not go on to an older archive or a file.
int LuaRuntime::searcher(lua_State* L) {
  LuaRuntime* rt = runtimeOf(L);
  std::string name = luaL_checkstring(L, 1);
  for (const auto& archive : rt->archives_) {
    auto it = archive.modules.find(name);
    if (it == archive.modules.end()) continue;
    std::string chunk = "@" + archive.path + ":" + name;
    if (luaL_loadbuffer(L, it->second.data(), it->second.size(), chunk.c_str()) != 0) {
      return luaL_error(L, "error loading module '%s' from archive '%s':\n\t%s", name.c_str(), archive.path.c_str(),
                        lua_tostring(L, -1));
    }
    return 1;
  }
  lua_pushfstring(L, "\n\tno module '%s' in loaded script archives", name.c_str());
  return 1;
}

void LuaRuntime::forgetModule(const std::string& name) {
  // Clearing "loaded" makes the next require run the loaders again. Clearing "preload" also lifts
  // a refusal made by refuseModule, so to refuse a module that is already loaded, call this first
  // and refuseModule second.
  for (const char* table : {"loaded", "preload"}) {
    lua_getglobal(L_, "package");
    lua_getfield(L_, -1, table);
    lua_pushnil(L_);
    lua_setfield(L_, -2, name.c_str());
    lua_pop(L_, 2);
  }
}

bool LuaRuntime::isModuleLoaded(const std::string& name) const {
  lua_getglobal(L_, "package");
  lua_getfield(L_, -1, "loaded");
  lua_getfield(L_, -1, name.c_str());
  // Host modules count as well, since registerHostModule writes to the same table. So does a
  // module whose chunk is still running, because require marks it before the call.
  bool loaded = !lua_isnil(L_, -1);
  lua_pop(L_, 3);
  return loaded;
}

// Runs at the point of the error, while the frames that raised it are still on the stack; after
// lua_pcall returns there would be nothing left to trace.
int LuaRuntime::messageHandler(lua_State* L) {
  LuaRuntime* rt = runtimeOf(L);
  lua_getglobal(L, "tostring");
  lua_pushvalue(L, 1);
  // Goes through the script's tostring because an error value need not be a string: a table with
  // __tostring is shown as its author intended, and nil or a boolean gets a text too.
  lua_call(L, 1, 1);
  std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 1);
  // The trace starts at the function that raised, leaving this handler's own frame out.
  luaL_traceback(L, L, "", 1);
  std::string trace = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 1);
  if (rt->reporter_) rt->reporter_(error, trace);
  lua_pushvalue(L, 1);
  return 1;
}

bool LuaRuntime::protectedCall(int nargs, int nresults) {
  // The slot of the function. With the function in slot 1 and two arguments, the top is 3 and base
  // is 1; inserting the handler there moves the function to 2, and removing the handler afterwards
  // puts the results where the function was.
  int base = lua_gettop(L_) - nargs;
  lua_pushcfunction(L_, &LuaRuntime::messageHandler);
  lua_insert(L_, base);
  int rc = lua_pcall(L_, nargs, nresults, base);
  lua_remove(L_, base);
  if (rc != 0) {
    // The error value is dropped because messageHandler has already reported it.
    lua_pop(L_, 1);
    return false;
  }
  return true;
}

bool LuaRuntime::callModuleFunction(const std::string& module, const std::string& function) {
  int top = lua_gettop(L_);
  // Both names arrive as chunk arguments, so neither is pasted into source text and needs no
  // quoting. require ignores its second argument, and select(2, ...) picks the function name.
  // Since require runs inside the protected call, a module that fails to load is reported like any
  // other error.
  std::string source = "local m = require(...) return m[select(2, ...)]()";
  if (luaL_loadbuffer(L_, source.data(), source.size(), "=host") != 0) {
    lua_settop(L_, top);
    return false;
  }
  lua_pushstring(L_, module.c_str());
  lua_pushstring(L_, function.c_str());
  bool ok = protectedCall(2, 0);
  lua_settop(L_, top);
  return ok;
}

bool LuaRuntime::runString(const std::string& source, const std::string& chunkName) {
  int top = lua_gettop(L_);
  if (luaL_loadbuffer(L_, source.data(), source.size(), chunkName.c_str()) != 0) {
    std::string error = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "";
    lua_settop(L_, top);
    // A chunk that does not compile never runs, so messageHandler is not involved and the error is
    // reported here, without a trace.
    if (reporter_) reporter_(error, "");
    return false;
  }
  bool ok = protectedCall(0, 0);
  lua_settop(L_, top);
  return ok;
}

// Leaves one closure on the stack. Its upvalue is a plain pointer to the new entry, which is kept
// as long as the runtime because a script may hold on to the closure even after its global or
// module is gone.
void LuaRuntime::pushHostFunction(HostFunction fn, bool isMethod) {
  hostFunctions_.emplace_back(std::move(fn), isMethod);
  lua_pushlightuserdata(L_, &hostFunctions_.back());
  lua_pushcclosure(L_, &LuaRuntime::callHost, 1);
}

namespace {
// Runs the host function; on a raised ScriptError leaves the message on the stack and gives -1.
int callHostImpl(lua_State* L, std::pair<ScriptRuntime::HostFunction, bool>* entry) {
  std::vector<Value> args;
  int n = lua_gettop(L);
  // For a method the first argument is the object itself: obj:f(7) arrives as obj and 7, and the
  // host function sees only 7. A script must therefore use the colon form.
  for (int i = entry->second ? 2 : 1; i <= n; ++i) args.push_back(LuaRuntime::read(L, i));
  std::vector<Value> results;
  try {
    results = entry->first(args);
  } catch (const ScriptError& e) {
    // Lua makes its own copy of the bytes, so the message outlives the exception, which ends with
    // this block.
    lua_pushlstring(L, e.message.data(), e.message.size());
    return -1;
  }
  for (const auto& r : results) LuaRuntime::push(L, r);
  return static_cast<int>(results.size());
}
}  // namespace

int LuaRuntime::callHost(lua_State* L) {
  auto* entry = static_cast<std::pair<HostFunction, bool>*>(lua_touserdata(L, lua_upvalueindex(1)));
  // lua_error jumps out; no C++ object of the call may be alive at that point.
  int results = callHostImpl(L, entry);
  if (results < 0) return lua_error(L);
  return results;
}

void LuaRuntime::setGlobalObject(const std::string& name, const std::map<std::string, Value>& fields,
                                 const std::map<std::string, HostFunction>& methods) {
  lua_newtable(L_);
  for (const auto& [k, v] : fields) {
    push(L_, v);
    lua_setfield(L_, -2, k.c_str());
  }
  for (const auto& [k, fn] : methods) {
    pushHostFunction(fn, true);
    lua_setfield(L_, -2, k.c_str());
  }
  // The raw store below bypasses globalNewIndex, which would otherwise hand a table with a
  // setting's name to Globals and turn its methods into nil, since read cannot carry functions.
  lua_pushvalue(L_, LUA_GLOBALSINDEX);
  lua_pushstring(L_, name.c_str());
  lua_pushvalue(L_, -3);
  lua_rawset(L_, -3);
  lua_pop(L_, 2);
}

void LuaRuntime::setGlobalFunction(const std::string& name, HostFunction fn) {
  lua_pushvalue(L_, LUA_GLOBALSINDEX);
  lua_pushstring(L_, name.c_str());
  pushHostFunction(std::move(fn), false);
  lua_rawset(L_, -3);
  lua_pop(L_, 1);
}

void LuaRuntime::removeGlobal(const std::string& name) {
  lua_pushvalue(L_, LUA_GLOBALSINDEX);
  lua_pushstring(L_, name.c_str());
  lua_pushnil(L_);
  lua_rawset(L_, -3);
  lua_pop(L_, 1);
}

bool LuaRuntime::hasGlobal(const std::string& name) const {
  // This lookup honours the metatable, so a setting held in Globals counts as present, whereas
  // removeGlobal clears only the table's own entry.
  lua_getglobal(L_, name.c_str());
  bool present = !lua_isnil(L_, -1);
  lua_pop(L_, 1);
  return present;
}

void LuaRuntime::registerHostModule(const std::string& name, const std::map<std::string, HostFunction>& functions,
                                    const Value& fields) {
  if (fields.isTable()) {
    push(L_, fields);
  } else {
    lua_newtable(L_);
  }
  // Added after the fields, so a function replaces a field of the same name.
  for (const auto& [k, fn] : functions) {
    pushHostFunction(fn, false);
    lua_setfield(L_, -2, k.c_str());
  }
  // Loaded directly, so require() returns this same table every time.
  lua_getglobal(L_, "package");
  lua_getfield(L_, -1, "loaded");
  lua_pushvalue(L_, -3);
  lua_setfield(L_, -2, name.c_str());
  lua_pop(L_, 3);
}

void LuaRuntime::setReadOnlyFields(const std::string& name, const std::map<std::string, HostFunction>& getters) {
  lua_getglobal(L_, "package");
  lua_getfield(L_, -1, "loaded");
  lua_getfield(L_, -1, name.c_str());
  // The module must already be in package.loaded, for example through registerHostModule;
  // otherwise the call does nothing. Registering the name again makes a new table without these
  // getters, so this has to be called again after it.
  if (!lua_istable(L_, -1)) {
    lua_pop(L_, 3);
    return;
  }
  // The getters live in the metatable's closures, never in the module table itself, so every
  // read and every assignment of their names goes through them.
  lua_newtable(L_);  // the metatable
  lua_newtable(L_);  // the getters by field name
  for (const auto& [field, fn] : getters) {
    pushHostFunction(fn, false);
    lua_setfield(L_, -2, field.c_str());
  }
  // Each closure takes its upvalues off the stack. The copy goes to readOnlyIndex, and the
  // original, with the name pushed above it, becomes the two upvalues of readOnlyNewIndex.
  lua_pushvalue(L_, -1);
  lua_pushcclosure(L_, &LuaRuntime::readOnlyIndex, 1);
  lua_setfield(L_, -3, "__index");
  lua_pushlstring(L_, name.data(), name.size());
  lua_pushcclosure(L_, &LuaRuntime::readOnlyNewIndex, 2);
  lua_setfield(L_, -2, "__newindex");
  lua_setmetatable(L_, -2);
  lua_pop(L_, 3);
}

// Called for names the module table lacks. The getter runs on each read, so a script sees the
// current value; a name without a getter reads as nil.
int LuaRuntime::readOnlyIndex(lua_State* L) {
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (lua_isnil(L, -1)) return 1;
  lua_call(L, 0, 1);
  return 1;
}

int LuaRuntime::readOnlyNewIndex(lua_State* L) {
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (!lua_isnil(L, -1))
    return luaL_error(L, "%s.%s is read-only", lua_tostring(L, lua_upvalueindex(2)), lua_tostring(L, 2));
  // Removes the nil from the lookup so that key and value are on top again for the raw store. An
  // ordinary new field lands in the module table and is read from there afterwards.
  lua_pop(L, 1);
  lua_rawset(L, 1);
  return 0;
}

int LuaRuntime::refusedLoader(lua_State* L) {
  return luaL_error(L, "module '%s' is not available to scripts: %s", luaL_checkstring(L, 1),
                    lua_tostring(L, lua_upvalueindex(1)));
}

void LuaRuntime::refuseModule(const std::string& name, const std::string& why) {
  // A preload entry: require() finds it before any archive or file and raises with the reason.
  lua_getglobal(L_, "package");
  // Only require on a name that is not in package.loaded gets as far as this table.
  lua_getfield(L_, -1, "preload");
  lua_pushlstring(L_, why.data(), why.size());
  lua_pushcclosure(L_, &LuaRuntime::refusedLoader, 1);
  lua_setfield(L_, -2, name.c_str());
  lua_pop(L_, 2);
}

std::optional<std::vector<Value>> LuaRuntime::callGlobalFunction(const std::string& name,
                                                                 const std::vector<Value>& args) {
  const int top = lua_gettop(L_);
  // Room for the arguments, the function and the handler that protectedCall inserts, with some to
  // spare.
  if (!lua_checkstack(L_, static_cast<int>(args.size()) + 4)) return std::nullopt;
  lua_getglobal(L_, name.c_str());
  if (!lua_isfunction(L_, -1)) {
    lua_settop(L_, top);
    return std::nullopt;
  }
  for (const auto& a : args) push(L_, a);
  if (!protectedCall(static_cast<int>(args.size()), LUA_MULTRET)) {
    lua_settop(L_, top);
    return std::nullopt;
  }
  std::vector<Value> results;
  // The function sat at top + 1 and the handler is gone again, so the results start there; their
  // number is whatever the function returned.
  for (int i = top + 1; i <= lua_gettop(L_); ++i) results.push_back(read(L_, i));
  lua_settop(L_, top);
  return results;
}

double LuaRuntime::memoryInUseKb() const {
  // The first count is in whole kilobytes and the second is the remaining bytes: 300 and 512 give
  // 300.5.
  return lua_gc(L_, LUA_GCCOUNT, 0) + lua_gc(L_, LUA_GCCOUNTB, 0) / 1024.0;
}

// Leaves exactly one value on the stack in each case, as the callers' relative indexes rely on. A
// value nested too deep, or one for which the stack cannot grow, becomes nil instead of an error.
void LuaRuntime::push(lua_State* L, const Value& v, int depth) {
  if (v.isNil() || depth > kMaxDepth || !lua_checkstack(L, 3)) {
    lua_pushnil(L);
  } else if (v.isBool()) {
    lua_pushboolean(L, v.asBool());
  } else if (v.isNumber()) {
    lua_pushnumber(L, v.asNumber());
  } else if (v.isText()) {
    lua_pushlstring(L, v.asText().data(), v.asText().size());
  } else {
    const Table& t = *v.asTable();
    lua_createtable(L, static_cast<int>(t.array.size()), static_cast<int>(t.fields.size()));
    for (size_t i = 0; i < t.array.size(); ++i) {
      push(L, t.array[i], depth + 1);
      // The host array counts from 0 and Lua from 1, so element 0 goes to index 1.
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    for (const auto& [k, fv] : t.fields) {
      lua_pushlstring(L, k.data(), k.size());
      push(L, fv, depth + 1);
      lua_rawset(L, -3);
    }
  }
}

Value LuaRuntime::read(lua_State* L, int index, int depth) {
  // Turned into an absolute index because the pushes below would shift a relative one: with five
  // values on the stack, -1 becomes 5. Pseudo-indexes such as LUA_GLOBALSINDEX are negative too
  // and must not be passed.
  if (index < 0) index = lua_gettop(L) + index + 1;
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
      return Value(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
      return Value(static_cast<double>(lua_tonumber(L, index)));
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      return Value(std::string(s, len));
    }
    case LUA_TTABLE: {
      // A table that contains itself is copied level by level until the limit, where it ends in
      // nil.
      if (depth > kMaxDepth || !lua_checkstack(L, 3)) return Value();
      auto t = std::make_shared<Table>();
      size_t n = lua_objlen(L, index);
      for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, index, static_cast<int>(i));
        t->array.push_back(read(L, -1, depth + 1));
        lua_pop(L, 1);
      }
      lua_pushnil(L);
      while (lua_next(L, index) != 0) {
        // The type is checked before lua_tostring because that call converts a number in place,
        // and a changed key would confuse lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
          t->fields[lua_tostring(L, -2)] = read(L, -1, depth + 1);
        } else if (lua_type(L, -2) == LUA_TNUMBER) {
          double k = lua_tonumber(L, -2);
          // Keys already copied by the loop above are skipped. With n = 3, key 2 is skipped, while
          // 0, 2.5 and 7 become text keys in fields, so push later gives them back as strings, not
          // numbers.
          bool inArray = k >= 1 && k <= static_cast<double>(n) && k == static_cast<double>(static_cast<size_t>(k));
          if (!inArray) t->fields[formatNumber(k)] = read(L, -1, depth + 1);
        }
        lua_pop(L, 1);
      }
      return Value(t);
    }
    default:
      return Value();
  }
}

PatternMatcher& LuaRuntime::patterns() {
  // Made on first use, so a runtime that matches no patterns does not pay for a second Lua state.
  // The reference stays valid as long as the runtime.
  if (!patterns_) patterns_ = std::make_unique<LuaPatterns>();
  return *patterns_;
}

}  // namespace launcher::platform
