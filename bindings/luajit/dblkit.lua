-- SPDX-License-Identifier: MIT
-- Copyright (c) 2026 the dblkit authors
--
-- Binds a dblkit module that describes itself, over LuaJIT's FFI:
--
--   local dblkit = require("dblkit")
--   local series = dblkit.load("./series.so")
--   local s = series.SeriesNew()      -- a handle of kind "series", not a number
--   series.SeriesAdd(s, 2.5)          -- 1
--   series.SeriesFree(s)
--
-- Each export of the module's description is a field with its argument and result types set from
-- the description, never written by hand: numbers are Lua numbers, texts are strings, handles are
-- objects of their kind that refuse arithmetic and are accepted only by exports that take that
-- kind. An export that reports a failure (a NaN or a null result with the module's last error set)
-- raises an error object whose `kind` is "DblkitError" and whose tostring() is the module's reason.
-- The symbols are looked up one by one (dlsym, GetProcAddress), so two modules may have exports of
-- the same name. The description's format: docs/description.md.
local ffi = require("ffi")

local M = { READS_MAJOR = 1 }  -- the description format's major version this module reads

local Error = { __tostring = function(e) return e.message end }
local function raise(kind, message) error(setmetatable({ kind = kind, message = message }, Error), 3) end

-- The system's loader, declared once (a host may have declared the same functions itself).
local open, symbol
if ffi.os == "Windows" then
  pcall(ffi.cdef, "void* LoadLibraryA(const char*);")
  pcall(ffi.cdef, "void* GetProcAddress(void*, const char*);")
  open = function(path) return ffi.C.LoadLibraryA(path) end
  symbol = function(library, name) return ffi.C.GetProcAddress(library, name) end
else
  pcall(ffi.cdef, "void* dlopen(const char*, int);")
  pcall(ffi.cdef, "void* dlsym(void*, const char*);")
  local ok, dl = pcall(function() return ffi.C.dlopen ~= nil and ffi.C end)  -- in the C library since glibc 2.34
  if not ok then dl = ffi.load("dl") end
  local RTLD_NOW = 2
  open = function(path) return dl.dlopen(path, RTLD_NOW) end
  symbol = function(library, name) return dl.dlsym(library, name) end
end

-- An object a module made, named by a handle of one kind. Not a number.
local values = setmetatable({}, { __mode = "k" })  -- a handle's number, out of the host's reach
local Handle = {}
local function refuse(a, b)
  local h = values[a] and a or b
  error("a dblkit handle of kind " .. rawget(h, "kind") .. " is not a number", 2)
end
for _, event in ipairs({ "__add", "__sub", "__mul", "__div", "__mod", "__pow", "__unm", "__concat", "__lt", "__le" }) do
  Handle[event] = refuse
end
Handle.__newindex = function() error("a dblkit handle cannot be changed", 2) end
Handle.__tostring = function(h) return "dblkit handle of kind " .. rawget(h, "kind") end
local function handle(kind, value)
  local h = setmetatable({ kind = kind }, Handle)
  values[h] = value
  return h
end
function M.is_handle(h) return values[h] ~= nil end

local function parse_type(word)
  local ends = word:sub(1, 2) == "~["
  local kind = ends and word:sub(3, -2) or (word:sub(1, 1) == "[" and word:sub(2, -2) or nil)
  return { ends = ends, kind = kind, text = word == "s" }
end

local function parse_signature(signature)
  local arguments, result = signature:match("^(.*)>(.*)$")
  if not arguments then raise("DescriptionError", "cannot read the signature '" .. signature .. "'") end
  local types, rest = {}, arguments
  while #rest > 0 do
    local word = rest:match("^[ds]") or rest:match("^~?%[[%w_]+%]")
    if not word then raise("DescriptionError", "cannot read the signature '" .. signature .. "'") end
    types[#types + 1] = parse_type(word)
    rest = rest:sub(#word + 1)
  end
  if not (result == "d" or result == "s" or result:match("^%[[%w_]+%]$")) then
    raise("DescriptionError", "cannot read the signature '" .. signature .. "'")
  end
  return types, parse_type(result)
end

-- The description's fields; raises a DescriptionError for a major version this binding does not read.
function M.parse_description(text, where)
  where = where or "module"
  local first = text:match("^[^\n]*")
  local version = first:match("^dblkit%-description (%S+)$")
  if not version then raise("DescriptionError", where .. ": not a dblkit description (first line '" .. first .. "')") end
  if version:match("^(%d+)") ~= tostring(M.READS_MAJOR) then
    raise("DescriptionError", where .. ": description format " .. version .. ", this host reads " .. M.READS_MAJOR .. ".x")
  end
  local fields = { version = version, exports = {} }
  for line in text:gmatch("[^\n]+") do
    local keyword, rest = line:match("^(%S+) ?(.*)$")
    if keyword == "kit" then fields.kit = rest
    elseif keyword == "last-error" then fields.last_error = rest
    elseif keyword == "export" then
      local name, signature, doc = rest:match("^([^:]+):(%S+) ?(.*)$")
      fields.exports[#fields.exports + 1] = { name = name, signature = signature, doc = doc }
    end  -- other keywords come with later minor versions: skipped
  end
  return fields
end

local function c_type(t) return t.text and "const char*" or "double" end
local function describe(t) return t.kind and ("a handle of kind " .. t.kind) or (t.text and "a string" or "a number") end

local function bind(pointer, last_error, entry)
  local arguments, result = parse_signature(entry.signature)
  local names = {}
  for i, t in ipairs(arguments) do names[i] = c_type(t) end
  local f = ffi.cast(ffi.typeof(c_type(result) .. " (*)(" .. table.concat(names, ", ") .. ")"), pointer)
  local name = entry.name
  return function(...)
    local n = select("#", ...)
    if n ~= #arguments then error(name .. " takes " .. #arguments .. " argument(s), " .. n .. " given", 2) end
    local raw = {}
    for i, t in ipairs(arguments) do
      local v = select(i, ...)
      if t.kind then
        if values[v] == nil or rawget(v, "kind") ~= t.kind then error(name .. ": argument " .. i .. " must be " .. describe(t), 2) end
        raw[i] = values[v]
      elseif t.text then
        if v ~= nil and type(v) ~= "string" then error(name .. ": argument " .. i .. " must be " .. describe(t), 2) end
        -- A C text ends at its first NUL: the module would get less than given.
        if v ~= nil and v:find("\0", 1, true) then error(name .. ": argument " .. i .. " holds a NUL character, which a text cannot carry", 2) end
        raw[i] = v
      else
        if type(v) ~= "number" then error(name .. ": argument " .. i .. " must be " .. describe(t), 2) end
        raw[i] = v
      end
    end
    local r = f(unpack(raw, 1, n))
    local failed
    if result.text then failed = r == nil else failed = r ~= r end
    if failed and last_error ~= nil then
      local reason = last_error()
      reason = reason ~= nil and ffi.string(reason) or ""
      if reason ~= "" then raise("DblkitError", name .. ": " .. reason) end
    end
    if result.text then return r ~= nil and ffi.string(r) or nil end
    if result.kind and r == r then return handle(result.kind, r) end
    return r
  end
end

-- Loads the module at `path` and binds every export its description lists.
function M.load(path)
  local library = open(path)
  if library == nil then raise("DescriptionError", path .. ": cannot load the module") end
  local describe_ptr = symbol(library, "DblkitDescribe")
  if describe_ptr == nil then raise("DescriptionError", path .. ": the module does not describe itself (no DblkitDescribe)") end
  local text = ffi.cast("const char* (*)(void)", describe_ptr)()
  text = text ~= nil and ffi.string(text) or ""
  local fields = M.parse_description(text, path)
  local last_error
  if fields.last_error then last_error = ffi.cast("const char* (*)(void)", symbol(library, fields.last_error)) end
  local module = { path = path, description = text, version = fields.version, kit = fields.kit, docs = {} }
  for _, entry in ipairs(fields.exports) do
    local pointer = symbol(library, entry.name)
    if pointer == nil then raise("DescriptionError", path .. ": " .. entry.name .. " is described but not exported") end
    module[entry.name] = bind(pointer, last_error, entry)
    module.docs[entry.name] = entry.doc
  end
  return setmetatable(module, { __index = function(_, k) error(path .. " has no export " .. tostring(k), 2) end })
end

return M
