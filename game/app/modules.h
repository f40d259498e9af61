// The script modules and the singletons the shell tears down. Each module defines its
// functions beside its bindings; the shell calls them in the launch and teardown order.
#pragma once

struct lua_State;

int tolua_libcsv_open(lua_State* L);
int tolua_libnet_open(lua_State* L);
int tolua_md5_open(lua_State* L);
int tolua_GeometricMgr_open(lua_State* L);
int tolua_CCInterface_open(lua_State* L);
int tolua_UpdateManager2_open(lua_State* L);

// Teardown steps, one per singleton (see GameApplication's destructor for the order):
// CsvMgr, GeometricMgr and NetMgr: instance()->release(), then destroyInstance();
// the update manager: accessor, then its static destroy; CCInterface: instance(), then destroyInstance().
void teardownCsvMgr();
void teardownGeometricMgr();
void teardownNetMgr();
void teardownUpdateManager();
void teardownCCInterface();
