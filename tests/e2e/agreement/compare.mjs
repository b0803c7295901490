// Compares what the program answered to each listed command with what the fake page interface
// answers to the same call, and names every command where they part.
//   node compare.mjs <ui folder> <commands.js> <program answers>
// The program's answers are lines "<command> <piece number> <piece of the outcome JSON>" as the
// agreement page logged them.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { LAST, calls, memberCalls, outcomeOf, perform } from './calls.js';

const [uiDir, commandsFile, answersFile] = process.argv.slice(2);
if (!uiDir || !commandsFile || !answersFile) {
  console.error('usage: compare.mjs <ui folder> <commands.js> <program answers>');
  process.exit(2);
}
// The generated list is the page's module; its one value is JSON.
const listed = readFileSync(commandsFile, 'utf8');
const commands = JSON.parse(listed.slice(listed.indexOf('['), listed.lastIndexOf(']') + 1));
if (commands.length === 0) {
  console.error(`${commandsFile} lists no command`);
  process.exit(1);
}

const pieces = new Map();
for (const line of readFileSync(answersFile, 'utf8').split('\n')) {
  const m = /^(\S+) (\d+) (.*)$/.exec(line);
  if (!m) continue;
  if (!pieces.has(m[1])) pieces.set(m[1], []);
  pieces.get(m[1])[Number(m[2])] = m[3];
}
const program = new Map();
for (const [name, parts] of pieces) {
  try {
    program.set(name, JSON.parse(parts.join('')));
  } catch {
    program.set(name, { unreadable: parts.join('') });
  }
}

// The fake as a page sees it, with a session store of its own.
const kept = new Map();
globalThis.window = {
  sessionStorage: {
    getItem: (k) => (kept.has(k) ? kept.get(k) : null),
    setItem: (k, v) => kept.set(k, String(v)),
    removeItem: (k) => kept.delete(k),
  },
};
const { installFakeShell } = await import(pathToFileURL(join(uiDir, 'e2e', 'fake-shell.js')).href);
installFakeShell();
const fake = window.__PELSAR__;

// Equal skeletons; an empty list fits a list of any element (its elements differ in number only).
function sameShape(a, b) {
  if (Array.isArray(a) && Array.isArray(b)) {
    if (a.length === 0 || b.length === 0) return true;
    return a.length === b.length && a.every((x, i) => sameShape(x, b[i]));
  }
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const keys = Object.keys(a);
    return keys.length === Object.keys(b).length && keys.every((k) => k in b && sameShape(a[k], b[k]));
  }
  return a === b;
}

const problems = [];
let skipped = 0;
const ordered = [...commands.filter((c) => c.name !== LAST), ...commands.filter((c) => c.name === LAST)];
for (const command of ordered) {
  const where = [command.web && `called at ui/${command.web}`, command.fake && 'served by fake-shell.js']
    .filter(Boolean)
    .join(', ');
  const name = command.name;
  if (memberCalls[name]?.skip) {
    console.log(`${name} (${where}): not compared: ${memberCalls[name].skip}`);
    skipped++;
    continue;
  }
  const mine = await outcomeOf(() => perform(fake, command));
  const theirs = program.get(name);
  const report = (what) => problems.push(`${name} (${where}): ${what}`);
  if (theirs === undefined) {
    // The exit is the one call whose success leaves no answer behind.
    if (name !== LAST) report('the program logged no answer');
    continue;
  }
  if (theirs.unreadable !== undefined) {
    report(`the program's answer was logged incompletely: ${theirs.unreadable}`);
    continue;
  }
  if (theirs.text === `Command ${name} not found`) {
    report(`the program answers "${theirs.text}"`);
    continue;
  }
  if (theirs.text === `Command ${name} not allowed by ACL`) {
    report(`the program answers "${theirs.text}"`);
    continue;
  }
  const refused = calls[name]?.refused;
  if (refused) {
    if (!(theirs.error === 'string' && theirs.text.startsWith(refused)))
      report(`the program should refuse this call with "${refused}…" but answered ${JSON.stringify(theirs)}`);
    continue;
  }
  if (!sameShape(theirs, mine))
    report(`the program answers ${JSON.stringify(theirs)}, the fake ${JSON.stringify(mine)}`);
}

for (const p of problems) console.log(p);
console.log(`${ordered.length - skipped} commands checked, ${problems.length} disagree`);
process.exit(problems.length ? 1 : 0);
