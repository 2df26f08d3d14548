// A stand-in for the duckdb command-line tool, over the DuckDB engine of
// the npm package @duckdb/node-api. It serves the tests and the demo;
// production runs the real tool.
//
//   duckdb [OPTIONS] [DATABASE] [SQL ...]
//   OPTIONS: -json, -bail, -c SQL (or -s SQL)
//
// Arguments are read as the real tool reads them, in two passes. The
// first finds the database, the first argument not beginning with "-"
// (":memory:" or none for an in-memory database), and skips the value of
// -c; further such arguments are commands. The second applies the options
// in order: -c runs its value as SQL there and then and ends the tool, so
// options after it are not read, and its value is SQL whatever its first
// character. Any other argument beginning with "-" (a second one too,
// "--json" as "-json") is an option, and an unknown one is an error. Then
// the commands run in order; without any, standard input is read. A
// command beginning with "." is a dot command of the real tool, which
// this stand-in refuses.
//
// With -json the last statement's rows are printed as a JSON array of
// objects, one per row, numbers as JSON numbers; nothing is printed when
// there are no rows. Without it a plain "|"-separated table is printed.
// Errors go to standard error and the exit status is 1.
import { DuckDBInstance, DuckDBTypeId, ResultReturnType } from '@duckdb/node-api';
import { readFileSync } from 'node:fs';

const NUMERIC = new Set([
  DuckDBTypeId.TINYINT, DuckDBTypeId.SMALLINT, DuckDBTypeId.INTEGER, DuckDBTypeId.BIGINT,
  DuckDBTypeId.UTINYINT, DuckDBTypeId.USMALLINT, DuckDBTypeId.UINTEGER, DuckDBTypeId.UBIGINT,
  DuckDBTypeId.HUGEINT, DuckDBTypeId.UHUGEINT, DuckDBTypeId.FLOAT, DuckDBTypeId.DOUBLE,
  DuckDBTypeId.DECIMAL,
]);

function usage(message) {
  process.stderr.write(`Error: ${message}\nUsage: duckdb [-json] [-bail] [-c SQL] DATABASE [SQL]\n`);
  process.exit(1);
}

const VALUE_OPTIONS = new Set(['-c', '-s']);
// "--json" reads as "-json", as in the real tool.
const optionName = (arg) => (arg.startsWith('--') ? arg.slice(1) : arg);

function parseArgs(argv) {
  const opts = { json: false, database: null, commands: [], command: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (!arg.startsWith('-')) {
      if (opts.database === null) opts.database = arg;
      else opts.commands.push(arg);
    } else if (VALUE_OPTIONS.has(optionName(arg))) {
      i++;
    }
  }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (!arg.startsWith('-')) continue;
    const name = optionName(arg);
    if (name === '-json') {
      opts.json = true;
    } else if (name === '-bail') {
      // One run stops at its first failing statement anyway.
    } else if (VALUE_OPTIONS.has(name)) {
      if (i + 1 >= argv.length) usage(`missing argument to ${arg}`);
      opts.command = argv[i + 1];
      break;
    } else {
      usage(`unknown option: ${arg}`);
    }
  }
  return opts;
}

// A column value as JSON text: numbers unquoted, as the real tool does.
function valueJson(typeId, json) {
  if (json === null) return 'null';
  if (NUMERIC.has(typeId)) {
    const text = String(json);
    if (/^-?\d+(\.\d+)?([eE][-+]?\d+)?$/.test(text)) return text;
    return 'null';  // NaN and infinities have no JSON form
  }
  return JSON.stringify(json);
}

function printJson(reader) {
  const rows = reader.getRowsJson();
  if (rows.length === 0) return;
  const names = reader.columnNames();
  const types = names.map((_, i) => reader.columnTypeId(i));
  const lines = rows.map((row) =>
    '{' + row.map((v, i) => JSON.stringify(names[i]) + ':' + valueJson(types[i], v)).join(',') + '}');
  process.stdout.write('[' + lines.join(',\n') + ']\n');
}

function printTable(reader) {
  const names = reader.columnNames();
  if (names.length === 0) return;
  const rows = reader.getRowsJS();
  const cell = (v) => (v === null ? 'NULL' : typeof v === 'object' ? JSON.stringify(v, (_, x) => (typeof x === 'bigint' ? x.toString() : x)) : String(v));
  const out = [names.join('|'), ...rows.map((r) => r.map(cell).join('|'))];
  process.stdout.write(out.join('\n') + '\n');
}

async function run(connection, sql, json) {
  if (sql.startsWith('.')) throw new Error('dot commands are not supported by this stand-in');
  if (sql.trim() === '') return;
  const reader = await connection.runAndReadAll(sql);
  if (reader.returnType !== ResultReturnType.QUERY_RESULT) return;
  if (json) printJson(reader);
  else printTable(reader);
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  let commands = opts.commands;
  if (opts.command !== null) commands = [opts.command];
  else if (commands.length === 0) commands = [readFileSync(0, 'utf8')];
  const instance = await DuckDBInstance.create(opts.database ?? ':memory:');
  const connection = await instance.connect();
  try {
    for (const sql of commands) await run(connection, sql, opts.json);
  } finally {
    connection.closeSync();
    instance.closeSync();
  }
}

main().catch((err) => {
  process.stderr.write(`${err && err.message ? err.message : String(err)}\n`);
  process.exitCode = 1;
});
