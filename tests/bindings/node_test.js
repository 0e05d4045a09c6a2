#!/usr/bin/env node
// The Node.js binding (bindings/node/dblkit.js) on a described module, as a host uses it, on the
// main thread and 6 workers at once.
// Usage: node node_test.js TYPED_MODULE UNDESCRIBED_MODULE [STORE_MODULE] (koffi found beside this file's
// folders, or through NODE_PATH). Exits 1 if a case fails.
'use strict';
const path = require('node:path');
const { Worker, isMainThread, workerData, parentPort } = require('node:worker_threads');
const dblkit = require(path.join(__dirname, '..', '..', 'bindings', 'node', 'dblkit.js'));

const throws = (kind, call, needle = '') => {
  try {
    call();
  } catch (error) {
    return error instanceof kind && error.message.includes(needle);
  }
  return false;
};

if (!isMainThread) {
  // A worker: its own counter, its own texts and failures, many calls.
  const m = dblkit.load(workerData.module);
  const own = m.CounterNew();
  const wrong = [];
  for (let i = 0; i < 2000; i++) {
    const name = `worker ${workerData.n} call ${i}`;
    if (m.TypedGreet(name) !== `hello, ${name}`) wrong.push(name);
    if (m.CounterAdd(own, 1) !== i + 1) wrong.push(`${name}: count`);
    if (!throws(dblkit.DblkitError, () => m.TypedFails(1), 'asked to fail')) wrong.push(`${name}: failure`);
  }
  m.CounterFree(own);
  if (workerData.store) {
    // examples/store: every export, a store of the worker's own and a query that outlives it.
    const store = dblkit.load(workerData.store);
    const n = workerData.n;
    const s = store.StoreOpen();
    for (let i = 0; i < 20; i++) store.StorePut(s, `${n}-${String(i).padStart(2, '0')}`, `note ${i} of ${n}`);
    if (store.StoreCount(s) !== 20 || store.StoreGet(s, `${n}-07`) !== `note 7 of ${n}` || store.StoreGet(s, 'x') !== '') {
      wrong.push(`store of worker ${n}`);
    }
    const q = store.QueryOpen(s);
    store.StoreClose(s);
    store.QueryFrom(q, `${n}-19`);
    if (store.QueryStart(q) !== `${n}-19` || store.QueryNext(q) !== `${n}-19=note 19 of ${n}` || store.QueryNext(q) !== '') {
      wrong.push(`query of worker ${n}`);
    }
    store.QueryClose(q);
    if (!throws(dblkit.DblkitError, () => store.QueryNext(q), 'names no object')) wrong.push(`ended query, worker ${n}`);
  }
  parentPort.postMessage(wrong);
  return;
}

let failures = 0;
const check = (what, ok, detail = '') => {
  if (!ok) failures++;
  console.log(`${ok ? 'ok' : 'FAILED'}: ${what}${ok ? '' : `: ${detail}`}`);
};

const [moduleFile, undescribed, storeFile] = process.argv.slice(2);
const m = dblkit.load(moduleFile);
check('numbers', m.TypedTwice(3) === 6 && m.TypedBoth(1, 0) === 0 && m.TypedInt(-7) === -7);
check('texts in and out, UTF-8', m.TypedGreet('wörld') === 'hello, wörld' && m.TypedUpper('ab') === 'AB');
check('a null text passes where the export takes const char*', m.TypedLength(null) === -1);
check('a text holding a NUL is refused, naming the argument', throws(TypeError, () => m.TypedLength('a\0b'), 'argument 1 holds a NUL'));
check('a null text the function returns itself is null', m.TypedLiteral(1) === null && m.TypedLiteral(0) === 'zero');
check('the documentation line', m.TypedTwice.doc === 'Twice x.' && m.TypedTwice.signature === 'TypedTwice:d>d');
check('an exception in the module throws DblkitError', throws(dblkit.DblkitError, () => m.TypedFails(1), 'asked to fail'));
check('NaN returned as a value is not a failure', Number.isNaN(m.TypedTwice(NaN)));
const c = m.CounterNew();
check('a made handle is a Handle of its kind', c instanceof dblkit.Handle && c.kind === 'counter');
check('a handle refuses arithmetic', throws(TypeError, () => c + 1) && throws(TypeError, () => c * 2));
check('a number is refused where a handle is taken', throws(TypeError, () => m.CounterAdd(1, 2), 'kind counter'));
check('a handle is refused where a number is taken', throws(TypeError, () => m.TypedTwice(c)));
check("the object's exports", m.CounterAdd(c, 2) === 1 && m.CounterAdd(c, 3) === 2);
check('the end gives its last value', m.CounterFree(c) === 2);
check('an ended handle names nothing', throws(dblkit.DblkitError, () => m.CounterAdd(c, 1), 'names no object'));
check('a missing argument', throws(TypeError, () => m.TypedBoth(1), 'takes 2'));
check('a text where a number is taken', throws(TypeError, () => m.TypedTwice('3')));
check('no such export', throws(TypeError, () => m.NoSuchExport, 'no export NoSuchExport'));
check('a later minor version is read', dblkit.parseDescription('dblkit-description 1.7\nfuture x\n').version === '1.7');
check('another major version is refused', throws(dblkit.DescriptionError,
  () => dblkit.parseDescription('dblkit-description 2.0\n', 'm.so'), 'm.so: description format 2.0, this host reads 1.x'));
check('a module without a description is refused',
  throws(dblkit.DescriptionError, () => dblkit.load(undescribed), 'does not describe itself'));

const workers = Array.from({ length: 6 }, (_, n) => new Worker(__filename, { workerData: { module: moduleFile, store: storeFile, n } }));
Promise.all(workers.map((w) => new Promise((done, fail) => { w.on('message', done); w.on('error', fail); })))
  .then((results) => {
    const wrong = results.flat();
    check('6 workers: every result and failure their own', wrong.length === 0, wrong.slice(0, 3).join('; '));
    console.log(`node binding: ${failures} failed`);
    process.exit(failures ? 1 : 0);
  }, (error) => {
    check('6 workers ran', false, error.message);
    process.exit(1);
  });
