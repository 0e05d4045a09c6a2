-- A foreign host: LuaJIT's FFI walks every dblkit module. Lua's only number is a double, like the
-- hosts the kit is made for. Usage: luajit walk.lua MODULE_DIR
-- Prints one line per check; exits 1 if any result is wrong.
local ffi = require("ffi")
ffi.cdef [[
double SampleFunctionNumbers(double a, double b);
const char* SampleFunctionCharArrays(const char* a, const char* b);
double InitializeClass(void);
double DeleteClass(double handle);
double SetValues(double handle, double a, double b);
double Multiply(double handle);
double Sum(double handle);
]]

if #arg ~= 1 then
  io.stderr:write("usage: luajit walk.lua MODULE_DIR (the folder of numtext.so etc.)\n")
  os.exit(2)
end
local folder = arg[1]
local suffix = ffi.os == "Windows" and ".dll" or ".so"
local failures = 0

local function check(what, got, expected)
  local ok = got == expected
  if not ok then failures = failures + 1 end
  print((ok and "ok" or "WRONG") .. ": " .. what .. ": " .. tostring(got) .. (ok and "" or ", expected " .. tostring(expected)))
end

local function load(name) return ffi.load(folder .. "/" .. name .. suffix) end

local function bits(x)
  local u = ffi.new("union { double d; uint64_t u; }")
  u.d = x
  return u.u
end

local numtext = load("numtext")
check("numtext: SampleFunctionNumbers(3, 4)", numtext.SampleFunctionNumbers(3, 4), 12)
local text = numtext.SampleFunctionCharArrays("Hello, ", "world")
check("numtext: SampleFunctionCharArrays", ffi.string(text), "Hello, world")
text = numtext.SampleFunctionCharArrays(text + 7, "!")  -- points into the previous result
check("numtext: from the previous result", ffi.string(text), "world!")

for _, name in ipairs({ "pairslots", "pairaddr", "pairbits", "pairgen" }) do
  local pairs_ = load(name)
  local h = pairs_.InitializeClass()
  check(name .. ": SetValues(h, 3, 4)", pairs_.SetValues(h, 3, 4), 0)
  check(name .. ": Multiply(h)", pairs_.Multiply(h), 12)
  check(name .. ": Sum(h)", pairs_.Sum(h), 7)
  check(name .. ": DeleteClass(h)", pairs_.DeleteClass(h), 0)
end

local pairslots = load("pairslots")
local a, b, c = pairslots.InitializeClass(), pairslots.InitializeClass(), pairslots.InitializeClass()
pairslots.DeleteClass(a)
pairslots.DeleteClass(c)
check("pairslots: freed ids come back last freed first",
  table.concat({ pairslots.InitializeClass(), pairslots.InitializeClass(), pairslots.InitializeClass() }, ","), "2,0,3")

local pairgen = load("pairgen")
local old = pairgen.InitializeClass()
pairgen.DeleteClass(old)
local new = pairgen.InitializeClass()
pairgen.SetValues(old, 5, 6)
check("pairgen: the new pair has another handle", new ~= old, true)
check("pairgen: a stale handle names nothing", pairgen.Sum(old) + pairgen.Sum(new), 0)

-- Lua keeps numbers as text with tostring (14 significant digits) and reads them back with
-- tonumber. Whole-number handles survive that; pairbits' subnormal handles do not.
local function survivors(module, count)
  local kept, handles = 0, {}
  for i = 1, count do
    handles[i] = module.InitializeClass()
    if bits(tonumber(tostring(handles[i]))) == bits(handles[i]) then kept = kept + 1 end
  end
  for i = 1, count do module.DeleteClass(handles[i]) end  -- the unchanged handles
  return kept
end
check("pairgen: handles that survive tostring/tonumber, of 100", survivors(pairgen, 100), 100)
check("pairslots: handles that survive tostring/tonumber, of 100", survivors(pairslots, 100), 100)
check("pairbits: some handles break in tostring/tonumber", survivors(load("pairbits"), 100) < 100, true)

os.exit(failures == 0 and 0 or 1)
