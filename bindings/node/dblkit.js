// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// Binds a dblkit module that describes itself, over koffi (npm's foreign-function package):
//
//   const dblkit = require('./dblkit');
//   const series = dblkit.load('./series.so');
//   const s = series.SeriesNew();       // a Handle of kind "series", not a number
//   series.SeriesAdd(s, 2.5);           // 1
//   series.SeriesFree(s);
//
// Each export of the module's description is a property with its argument and result types set
// from the description, never written by hand: numbers are JavaScript numbers, texts are strings
// (UTF-8), handles are Handle objects of their kind that refuse arithmetic and are accepted only by
// exports that take that kind. An export that reports a failure (a NaN or a null result with the
// module's last error set) throws a DblkitError with the module's reason. Exports may be called
// from any worker thread that loaded the module. The description's format: docs/description.md.
'use strict';
// koffi as the host installed it: beside the host's main script or its working folder (this file
// may lie in the kit's installed share/ folder, far from the host's node_modules).
const koffi = require(require.resolve('koffi', {
  paths: [...(require.main ? require.main.paths : []), process.cwd(), ...module.paths],
}));

const READS_MAJOR = 1; // the description format's major version this module reads

class DblkitError extends Error {}
DblkitError.prototype.name = 'DblkitError';
class DescriptionError extends Error {}
DescriptionError.prototype.name = 'DescriptionError';

// An object a module made, named by a handle of one kind. Not a number: arithmetic on it throws.
class Handle {
  #value;
  constructor(kind, value) {
    this.kind = kind;
    this.#value = value;
    Object.freeze(this);
  }
  static valueOf(handle) {
    return handle.#value;
  }
  [Symbol.toPrimitive](hint) {
    if (hint === 'string') return `<dblkit handle of kind ${this.kind}>`;
    throw new TypeError(`a dblkit handle of kind ${this.kind} is not a number`);
  }
}

// One argument or result of a signature: 'd', 's', or a handle role on a kind.
function parseType(word) {
  const ends = word.startsWith('~[');
  const kind = ends ? word.slice(2, -1) : word.startsWith('[') ? word.slice(1, -1) : null;
  return { ends, kind, text: word === 's' };
}

function parseSignature(signature) {
  const [argumentsPart, result] = signature.split('>');
  const words = argumentsPart.match(/~?\[[A-Za-z0-9_]+\]|[ds]/g) || [];
  if (words.join('') !== argumentsPart || !/^([ds]|\[[A-Za-z0-9_]+\])$/.test(result || '')) {
    throw new DescriptionError(`cannot read the signature '${signature}'`);
  }
  return { args: words.map(parseType), result: parseType(result) };
}

// The description's fields; throws DescriptionError for a major version this binding does not read.
function parseDescription(text, where = 'module') {
  const lines = text.split('\n');
  const first = lines[0].split(' ');
  if (first.length !== 2 || first[0] !== 'dblkit-description') {
    throw new DescriptionError(`${where}: not a dblkit description (first line '${lines[0]}')`);
  }
  const version = first[1];
  if (version.split('.')[0] !== String(READS_MAJOR)) {
    throw new DescriptionError(`${where}: description format ${version}, this host reads ${READS_MAJOR}.x`);
  }
  const fields = { version, kit: null, lastError: null, exports: [] };
  for (const line of lines.slice(1)) {
    const space = line.indexOf(' ');
    const keyword = space < 0 ? line : line.slice(0, space);
    const rest = space < 0 ? '' : line.slice(space + 1);
    if (keyword === 'kit') fields.kit = rest;
    else if (keyword === 'last-error') fields.lastError = rest;
    else if (keyword === 'export') {
      const gap = rest.indexOf(' ');
      const declared = gap < 0 ? rest : rest.slice(0, gap);
      const colon = declared.indexOf(':');
      fields.exports.push({ name: declared.slice(0, colon), signature: declared.slice(colon + 1),
                            doc: gap < 0 ? '' : rest.slice(gap + 1) });
    }
    // Other keywords come with later minor versions: skipped.
  }
  return fields;
}

function describeType(type) {
  return type.kind ? `a handle of kind ${type.kind}` : type.text ? 'a string' : 'a number';
}

function bindExport(library, lastError, { name, signature, doc }) {
  const { args, result } = parseSignature(signature);
  const cType = (t) => (t.text ? 'const char *' : 'double');
  const native = library.func(name, cType(result), args.map(cType));
  const call = (...values) => {
    if (values.length !== args.length) {
      throw new TypeError(`${name} takes ${args.length} argument(s), ${values.length} given`);
    }
    const raw = native(...values.map((value, i) => {
      const type = args[i];
      const wrong = () => new TypeError(`${name}: argument ${i + 1} must be ${describeType(type)}`);
      if (type.kind) {
        if (!(value instanceof Handle) || value.kind !== type.kind) throw wrong();
        return Handle.valueOf(value);
      }
      if (type.text) {
        if (value !== null && typeof value !== 'string') throw wrong();
        // A C text ends at its first NUL: the module would get less than given.
        if (value !== null && value.includes('\0')) throw new TypeError(`${name}: argument ${i + 1} holds a NUL character, which a text cannot carry`);
        return value;
      }
      if (typeof value !== 'number') throw wrong();
      return value;
    }));
    if (result.text ? raw === null : Number.isNaN(raw)) {
      const reason = lastError ? lastError() || '' : '';
      if (reason !== '') throw new DblkitError(`${name}: ${reason}`);
    }
    return result.kind && !Number.isNaN(raw) ? new Handle(result.kind, raw) : raw;
  };
  Object.defineProperty(call, 'name', { value: name });
  call.signature = `${name}:${signature}`;
  call.doc = doc;
  return call;
}

// Loads the module at `path` and binds every export its description lists.
function load(path) {
  const library = koffi.load(path);
  let describe;
  try {
    describe = library.func('DblkitDescribe', 'const char *', []);
  } catch (error) {
    throw new DescriptionError(`${path}: the module does not describe itself (no DblkitDescribe)`);
  }
  const description = describe() || '';
  const fields = parseDescription(description, path);
  const lastError = fields.lastError ? library.func(fields.lastError, 'const char *', []) : null;
  const module = { path, description, version: fields.version, kit: fields.kit, exports: {} };
  for (const entry of fields.exports) module.exports[entry.name] = bindExport(library, lastError, entry);
  return new Proxy(module, {
    get(target, property) {
      if (property in target) return target[property];
      if (property in target.exports) return target.exports[property];
      if (typeof property === 'string' && property !== 'then') {
        throw new TypeError(`${path} has no export ${property}`);
      }
      return undefined;
    },
  });
}

module.exports = { load, parseDescription, Handle, DblkitError, DescriptionError, READS_MAJOR };
