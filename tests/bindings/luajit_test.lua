-- The LuaJIT binding (bindings/luajit/dblkit.lua) on a described module, as a host uses it.
-- Usage: luajit luajit_test.lua TYPED_MODULE UNDESCRIBED_MODULE. Exits 1 if a case fails.
local here = arg[0]:match("^(.*)[/\\]") or "."
package.path = here .. "/../../bindings/luajit/?.lua;" .. package.path
local dblkit = require("dblkit")

local failures = 0
local function check(what, ok)
  if not ok then failures = failures + 1 end
  print((ok and "ok" or "FAILED") .. ": " .. what)
end
-- Whether call() raises an error whose text holds `needle` (and whose kind is `kind`, if given).
local function raises(call, needle, kind)
  local ok, e = pcall(call)
  if ok then return false end
  if kind and (type(e) ~= "table" or e.kind ~= kind) then return false end
  return tostring(e):find(needle, 1, true) ~= nil
end

local m = dblkit.load(arg[1])
check("numbers", m.TypedTwice(3) == 6 and m.TypedBoth(1, 0) == 0 and m.TypedInt(-7) == -7)
check("texts in and out", m.TypedGreet("wörld") == "hello, wörld" and m.TypedUpper("ab") == "AB")
check("a null text passes where the export takes const char*", m.TypedLength(nil) == -1)
check("a text holding a NUL is refused, naming the argument", raises(function() m.TypedLength("a\0b") end, "argument 1 holds a NUL"))
check("a null text the function returns itself is nil", m.TypedLiteral(1) == nil and m.TypedLiteral(0) == "zero")
check("the documentation line", m.docs.TypedTwice == "Twice x.")
check("an exception in the module raises a DblkitError", raises(function() m.TypedFails(1) end, "asked to fail", "DblkitError"))
local nan = m.TypedTwice(0 / 0)
check("NaN returned as a value is not a failure", nan ~= nan)
local c = m.CounterNew()
check("a made handle is a handle of its kind", dblkit.is_handle(c) and c.kind == "counter")
check("a handle refuses arithmetic", raises(function() return c + 1 end, "not a number") and raises(function() return c * 2 end, "not a number"))
check("a number is refused where a handle is taken", raises(function() m.CounterAdd(1, 2) end, "kind counter"))
check("a handle is refused where a number is taken", raises(function() m.TypedTwice(c) end, "must be a number"))
check("the object's exports", m.CounterAdd(c, 2) == 1 and m.CounterAdd(c, 3) == 2)
check("the end gives its last value", m.CounterFree(c) == 2)
check("an ended handle names nothing", raises(function() m.CounterAdd(c, 1) end, "names no object", "DblkitError"))
check("a missing argument", raises(function() m.TypedBoth(1) end, "takes 2"))
check("no such export", raises(function() return m.NoSuchExport end, "no export NoSuchExport"))
check("a later minor version is read", dblkit.parse_description("dblkit-description 1.7\nfuture x\n").version == "1.7")
check("another major version is refused", raises(function() dblkit.parse_description("dblkit-description 2.0\n", "m.so") end,
  "m.so: description format 2.0, this host reads 1.x", "DescriptionError"))
check("a module without a description is refused", raises(function() dblkit.load(arg[2]) end, "does not describe itself", "DescriptionError"))
for i = 1, 20000 do  -- many calls: results copied out, failures forgotten once read
  if m.TypedGreet("call " .. i) ~= "hello, call " .. i then check("call " .. i, false) break end
end
if arg[3] then  -- examples/store, where it is built: every export, two kinds
  local store = dblkit.load(arg[3])
  local s = store.StoreOpen()
  store.StorePut(s, "b", "two"); store.StorePut(s, "a", "one")
  check("store: put, get, count", store.StoreGet(s, "a") == "one" and store.StoreGet(s, "none") == "" and store.StoreCount(s) == 2)
  local q = store.QueryOpen(s)
  check("store: a query is refused where a store is taken", raises(function() store.StoreGet(q, "a") end, "kind store"))
  store.StoreClose(s)
  store.QueryFrom(q, "b")
  check("store: a query outlives its store's handle", store.QueryStart(q) == "b" and store.QueryNext(q) == "b=two" and store.QueryNext(q) == "")
  store.QueryClose(q)
  check("store: an ended query names nothing", raises(function() store.QueryNext(q) end, "names no object", "DblkitError"))
end
print("luajit binding: " .. failures .. " failed")
os.exit(failures == 0 and 0 or 1)
