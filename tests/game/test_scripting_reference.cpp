// The scripting reference covers every function and constant the modules register: each
// module is opened in a fresh script state, and whatever it adds is looked up in its section
// of docs/scripting.md.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}
#include <tolua++.h>

#include "app/GameApplication.h"

namespace {

const char kReference[] = "docs/scripting.md";

// One name a module registers: a global ("getNetMgr") or a field of a class ("PacketMap:nextLua").
struct Registered {
  std::string owner;  // class name, empty for a global
  std::string name;
  bool function;
  std::string shown() const { return owner.empty() ? name : owner + ":" + name; }
};

// tolua++'s own fields of a class table (events, ".call", "tolua_ubox", ...).
bool internalField(const std::string& k) {
  return k.empty() || k[0] == '.' || k.compare(0, 2, "__") == 0 || k.compare(0, 6, "tolua_") == 0;
}

// Global name -> (value's identity, its string-keyed fields when it is a table).
struct Snapshot {
  std::map<std::string, const void*> ids;
  std::map<std::string, std::set<std::string>> fields;
};

Snapshot snapshot(lua_State* L) {
  Snapshot s;
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX)) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      std::string k = lua_tostring(L, -2);
      s.ids[k] = lua_topointer(L, -1);
      if (lua_istable(L, -1)) {
        std::set<std::string>& f = s.fields[k];
        lua_pushnil(L);
        while (lua_next(L, -2)) {
          if (lua_type(L, -2) == LUA_TSTRING) f.insert(lua_tostring(L, -2));
          lua_pop(L, 1);
        }
      }
    }
    lua_pop(L, 1);
  }
  return s;
}

// What opening the module added to the globals and to class tables.
std::vector<Registered> opened(lua_State* L, int (*open)(lua_State*)) {
  Snapshot before = snapshot(L);
  open(L);
  lua_settop(L, 0);
  Snapshot after = snapshot(L);
  std::vector<Registered> out;
  for (const auto& g : after.ids) {
    lua_getglobal(L, g.first.c_str());
    int t = lua_type(L, -1);
    bool isNew = before.ids.count(g.first) == 0 || before.ids.at(g.first) != g.second;
    if (isNew && (t == LUA_TFUNCTION || t == LUA_TNUMBER)) out.push_back({"", g.first, t == LUA_TFUNCTION});
    if (t == LUA_TTABLE) {
      const std::set<std::string>* had = before.fields.count(g.first) ? &before.fields.at(g.first) : nullptr;
      for (const std::string& f : after.fields[g.first]) {
        if (internalField(f) || (had && had->count(f))) continue;
        lua_getfield(L, -1, f.c_str());
        int ft = lua_type(L, -1);
        if (ft == LUA_TFUNCTION || ft == LUA_TNUMBER) out.push_back({g.first, f, ft == LUA_TFUNCTION});
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }
  return out;
}

std::string readReference() {
  std::ifstream in(std::string(GR_SOURCE_DIR) + "/" + kReference);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The module's section: from its "## NAME:" heading to the next heading of that level or above.
std::string sectionOf(const std::string& doc, const std::string& module) {
  std::string head = "\n## " + module + ":";
  size_t at = doc.find(head);
  if (at == std::string::npos) return "";
  size_t end = doc.find("\n## ", at + head.size());
  size_t part = doc.find("\n# ", at + head.size());
  if (part < end) end = part;
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A function is documented by a code span that calls it (`net:connect(host, port)`,
// `getNetMgr()`); a constant by a code span naming it.
bool documented(const std::string& section, const Registered& r) {
  std::string before = "`([^`\\n]*[^A-Za-z0-9_`\\n])?";
  std::string after = r.function ? "\\([^`\\n]*`" : "([^A-Za-z0-9_`\\n][^`\\n]*)?`";
  std::regex inSpan(before + r.name + after);
  return std::regex_search(section, inSpan);
}

TEST(ScriptingReference, EveryRegisteredFunctionAndConstantIsDocumented) {
  std::string doc = readReference();
  ASSERT_FALSE(doc.empty()) << "cannot read " << GR_SOURCE_DIR << "/" << kReference;
  std::vector<std::string> missing;
  size_t seen = 0;
  for (const GameApplication::Module& m : GameApplication::modules()) {
    ASSERT_NE(m.open, nullptr) << "module " << m.name << " is not linked in";
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    tolua_open(L);
    std::vector<Registered> regs = opened(L, m.open);
    lua_close(L);
    EXPECT_FALSE(regs.empty()) << "module " << m.name << " registered nothing";
    std::string section = sectionOf(doc, m.name);
    if (section.empty()) {
      missing.push_back(std::string(kReference) + " has no section \"## " + m.name +
                        ": ...\" for the module " + m.name);
      continue;
    }
    for (const Registered& r : regs) {
      ++seen;
      if (!documented(section, r))
        missing.push_back(std::string(r.function ? "function " : "constant ") + r.shown() + " (module " +
                          m.name + ") is missing from " + kReference + ": document it in the section \"## " +
                          m.name + ": ...\" as a code span, e.g. `" + (r.owner.empty() ? "" : "obj:") +
                          r.name + (r.function ? "(...)`" : "`"));
    }
  }
  std::string all;
  for (const std::string& s : missing) all += "\n  " + s;
  EXPECT_TRUE(missing.empty()) << missing.size() << " undocumented:" << all;
  EXPECT_GT(seen, 40u);  // the walk saw the modules' functions at all
}

// The check itself: a name only mentioned in prose, or documented in another module's
// section, does not count.
TEST(ScriptingReference, LookupNeedsACodeSpanInTheModulesOwnSection) {
  std::string doc =
      "# Script modules\n\n## alpha: a\n\n| `a:go(x)` | none |\n`LIMIT` is 3; stop() is prose.\n"
      "\n## beta: b\n\n`b:stop()`\n";
  std::string alpha = sectionOf(doc, "alpha");
  EXPECT_TRUE(documented(alpha, {"A", "go", true}));
  EXPECT_TRUE(documented(alpha, {"", "LIMIT", false}));
  EXPECT_FALSE(documented(alpha, {"A", "stop", true}));  // prose, not a code span
  EXPECT_FALSE(documented(alpha, {"A", "LIM", false}));  // a part of a name
  EXPECT_FALSE(documented(alpha, {"A", "o", true}));     // a part of a name
  EXPECT_TRUE(documented(sectionOf(doc, "beta"), {"B", "stop", true}));
  EXPECT_TRUE(sectionOf(doc, "gamma").empty());
}

}  // namespace
