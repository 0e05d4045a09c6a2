#!/usr/bin/env node
// A foreign host: Node.js walks every dblkit module through koffi, a foreign-function package
// from npm. A JavaScript number is a double, like the hosts the kit is made for.
// Usage: node walk.js MODULE_DIR (the folder of numtext.so etc.), after `npm ci` in this folder,
// which installs koffi at the version in package-lock.json.
// Prints one line per check; exits 1 if any result is wrong.
'use strict';
const path = require('node:path');
const { Worker, isMainThread, workerData, parentPort } = require('node:worker_threads');

if (isMainThread && process.argv.length !== 3) {
  console.error('usage: node walk.js MODULE_DIR (the folder of numtext.so etc.)');
  process.exit(2);
}
let koffi;
try {
  koffi = require('koffi');
} catch (error) {
  console.error(`walk.js: koffi is not installed (${error.code || error.message}): run \`npm ci\` in ${__dirname}`);
  process.exit(2);
}

const SUFFIX = process.platform === 'win32' ? '.dll' : '.so';
const PAIR_EXPORTS = ['double InitializeClass()', 'double DeleteClass(double handle)',
                      'double SetValues(double handle, double a, double b)',
                      'double Multiply(double handle)', 'double Sum(double handle)'];

function load(folder, name) {
  const file = path.join(folder, name + SUFFIX);
  let library;
  try {
    library = koffi.load(file);
  } catch (error) {
    console.error(`walk.js: cannot load ${file}: ${error.message}`);
    process.exit(1);
  }
  if (name === 'numtext') {
    return {
      SampleFunctionNumbers: library.func('double SampleFunctionNumbers(double a, double b)'),
      // The result as a pointer (a BigInt), not a copied string: the next call may point into it.
      SampleFunctionCharArrays: library.func('SampleFunctionCharArrays', 'void *', ['const char *', 'const char *']),
    };
  }
  const pairs = {};
  for (const declaration of PAIR_EXPORTS) {
    const f = library.func(declaration);
    pairs[f.info.name] = f;
  }
  return pairs;
}

// The pairs that thread t writes: pair h holds (h + k, k) with k = 2^(t+1), so a handle issued
// twice, or a write that reached another pair, shows as a wrong product or sum.
const factor = (t) => 2 ** (t + 1);

// One worker thread: `cycles` times make, set, read and delete a pair, checking every result,
// then make `kept` pairs and hand them to the main thread, which reads them from there.
function worker({ folder, t, threads, cycles, kept, gate }) {
  const pairgen = load(folder, 'pairgen');
  const k = factor(t);
  let wrong = 0;
  // Start together: the last thread to arrive opens the gate.
  const g = new Int32Array(gate);
  if (Atomics.add(g, 0, 1) + 1 === threads) {
    Atomics.store(g, 1, 1);
    Atomics.notify(g, 1);
  } else {
    Atomics.wait(g, 1, 0);
  }
  for (let i = 0; i < cycles; i++) {
    const h = pairgen.InitializeClass();
    if (h === 0) wrong++;
    if (pairgen.SetValues(h, h + k, k) !== 0) wrong++;
    if (pairgen.Multiply(h) !== (h + k) * k) wrong++;
    if (pairgen.Sum(h) !== h + 2 * k) wrong++;
    if (pairgen.DeleteClass(h) !== 0) wrong++;
    if (pairgen.Sum(h) !== 0) wrong++; // deleted: names nothing, for every thread
  }
  const handles = [];
  for (let i = 0; i < kept; i++) {
    const h = pairgen.InitializeClass();
    pairgen.SetValues(h, h + k, k);
    handles.push(h);
  }
  parentPort.postMessage({ t, wrong, handles });
}

let failures = 0;
function check(what, got, expected) {
  const ok = Object.is(got, expected);
  if (!ok) failures++;
  console.log(`${ok ? 'ok' : 'WRONG'}: ${what}: ${got}` + (ok ? '' : `, expected ${expected}`));
}

const decode = (pointer) => koffi.decode(pointer, 'char', -1);

function typicalRoad(name, pairs) {
  const h = pairs.InitializeClass();
  check(`${name}: SetValues(h, 3, 4)`, pairs.SetValues(h, 3, 4), 0);
  check(`${name}: Multiply(h)`, pairs.Multiply(h), 12);
  check(`${name}: Sum(h)`, pairs.Sum(h), 7);
  check(`${name}: DeleteClass(h)`, pairs.DeleteClass(h), 0);
}

// A handle kept as JSON (in a file, a message, a database) comes back with the same 64 bits:
// JavaScript writes a double in its shortest exact form.
function bitsOf(x) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, x);
  return view.getBigUint64(0);
}
function survivesJson(pairs, count) {
  const handles = Array.from({ length: count }, () => pairs.InitializeClass());
  const read = JSON.parse(JSON.stringify(handles));
  const kept = handles.filter((h, i) => bitsOf(read[i]) === bitsOf(h)).length;
  for (const h of handles) pairs.DeleteClass(h);
  return kept;
}

function threadsWalk(folder, threads = 8, cycles = 20000, kept = 100) {
  const gate = new SharedArrayBuffer(8);
  return new Promise((resolve) => {
    const results = [];
    let running = threads;
    for (let t = 0; t < threads; t++) {
      const w = new Worker(__filename, { workerData: { folder, t, threads, cycles, kept, gate } });
      w.on('message', (m) => results.push(m));
      w.on('error', (error) => {
        console.log(`WRONG: pairgen: worker ${t} failed: ${error.message}`);
        failures++;
      });
      w.on('exit', () => {
        if (--running === 0) resolve(results);
      });
    }
  }).then((results) => {
    check(`pairgen: ${threads} worker threads x ${cycles} cycles, threads that reported`, results.length, threads);
    check('pairgen: wrong results', results.reduce((sum, r) => sum + r.wrong, 0), 0);
    // Pairs made on the workers, read and deleted here: each handle names its own pair.
    const pairgen = load(folder, 'pairgen');
    const all = results.flatMap((r) => r.handles.map((h) => [h, factor(r.t)]));
    check(`pairgen: ${all.length} handles from the workers, all different`, new Set(all.map(([h]) => h)).size, all.length);
    let wrong = 0;
    for (const [h, k] of all) {
      if (pairgen.Multiply(h) !== (h + k) * k || pairgen.DeleteClass(h) !== 0 || pairgen.Sum(h) !== 0) wrong++;
    }
    check('pairgen: pairs made on the workers read and deleted on the main thread, wrong', wrong, 0);
  });
}

async function main(folder) {
  const numtext = load(folder, 'numtext');
  check('numtext: SampleFunctionNumbers(3, 4)', numtext.SampleFunctionNumbers(3, 4), 12);
  let text = numtext.SampleFunctionCharArrays('Hello, ', 'world');
  check('numtext: SampleFunctionCharArrays', decode(text), 'Hello, world');
  text = numtext.SampleFunctionCharArrays(text + 7n, '!'); // points into the previous result
  check('numtext: from the previous result', decode(text), 'world!');
  check('numtext: null texts read as empty', decode(numtext.SampleFunctionCharArrays(null, null)), '');

  for (const name of ['pairslots', 'pairaddr', 'pairbits', 'pairgen']) typicalRoad(name, load(folder, name));

  const pairslots = load(folder, 'pairslots');
  const ids = [0, 1, 2].map(() => pairslots.InitializeClass());
  pairslots.DeleteClass(ids[0]);
  pairslots.DeleteClass(ids[2]);
  check('pairslots: freed ids come back last freed first',
        [0, 1, 2].map(() => pairslots.InitializeClass()).join(','), '2,0,3');

  const pairgen = load(folder, 'pairgen');
  const old = pairgen.InitializeClass();
  pairgen.DeleteClass(old);
  const fresh = pairgen.InitializeClass();
  pairgen.SetValues(old, 5, 6);
  check('pairgen: the new pair has another handle', fresh !== old, true);
  check('pairgen: a stale handle names nothing', pairgen.Sum(old) + pairgen.Sum(fresh), 0);
  pairgen.DeleteClass(fresh);

  for (const name of ['pairslots', 'pairaddr', 'pairbits', 'pairgen']) {
    check(`${name}: handles that survive JSON, of 100`, survivesJson(load(folder, name), 100), 100);
  }

  await threadsWalk(folder);
  return failures ? 1 : 0;
}

if (isMainThread) {
  main(process.argv[2]).then((status) => { process.exitCode = status; });
} else {
  worker(workerData);
}
