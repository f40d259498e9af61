// The entry points of every script module and the singletons the shell tears down, declared
// in this one place. Each module defines its functions beside its bindings; the shell's table
// (GameApplication::modules, teardownSteps) calls them in the launch and teardown order.
#pragma once

struct lua_State;

// tolua_<module>_open and luaopen_<module> have the same effect; the shell calls the first.
int tolua_libcsv_open(lua_State* L);
int tolua_libnet_open(lua_State* L);
int tolua_md5_open(lua_State* L);
int tolua_GeometricMgr_open(lua_State* L);
int tolua_CCInterface_open(lua_State* L);
int tolua_UpdateManager2_open(lua_State* L);
extern "C" {
int luaopen_libcsv(lua_State* L);
int luaopen_libnet(lua_State* L);
int luaopen_md5(lua_State* L);
int luaopen_GeometricMgr(lua_State* L);
int luaopen_CCInterface(lua_State* L);
int luaopen_UpdateManager2(lua_State* L);
}

// Teardown steps, one per singleton (see GameApplication's destructor for the order):
// CsvMgr, GeometricMgr and NetMgr: instance()->release(), then destroyInstance();
// the update manager: accessor, then its static destroy; CCInterface: instance(), then destroyInstance().
void teardownCsvMgr();
void teardownGeometricMgr();
void teardownNetMgr();
void teardownUpdateManager();
void teardownCCInterface();
