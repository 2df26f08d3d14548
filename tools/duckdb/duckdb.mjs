// A stand-in for the duckdb command-line tool, over the DuckDB engine of
// the npm package @duckdb/node-api. It serves the tests and the demo;
// production runs the real tool.
//
//   duckdb [-json] DATABASE [SQL] [-json]
//
// Runs SQL (or, without it, standard input) against the database file
// (":memory:" or none for an in-memory database). With -json the last
// statement's rows are printed as a JSON array of objects, one per row,
// numbers as JSON numbers; nothing is printed when there are no rows.
// Without it a plain "|"-separated table is printed. Errors go to
// standard error and the exit status is 1.
import { DuckDBInstance, DuckDBTypeId, ResultReturnType } from '@duckdb/node-api';
import { readFileSync } from 'node:fs';

const NUMERIC = new Set([
  DuckDBTypeId.TINYINT, DuckDBTypeId.SMALLINT, DuckDBTypeId.INTEGER, DuckDBTypeId.BIGINT,
  DuckDBTypeId.UTINYINT, DuckDBTypeId.USMALLINT, DuckDBTypeId.UINTEGER, DuckDBTypeId.UBIGINT,
  DuckDBTypeId.HUGEINT, DuckDBTypeId.UHUGEINT, DuckDBTypeId.FLOAT, DuckDBTypeId.DOUBLE,
  DuckDBTypeId.DECIMAL,
]);

function usage(message) {
  process.stderr.write(`Error: ${message}\nUsage: duckdb [-json] DATABASE [SQL]\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const opts = { json: false, positional: [] };
  for (const arg of argv) {
    if (arg === '-json' || arg === '--json') opts.json = true;
    else if (arg.startsWith('-') && opts.positional.length < 2 && arg !== '-') usage(`unknown option ${arg}`);
    else opts.positional.push(arg);
  }
  if (opts.positional.length > 2) usage('too many arguments');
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

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const database = opts.positional[0] ?? ':memory:';
  const sql = opts.positional.length > 1 ? opts.positional[1] : readFileSync(0, 'utf8');
  const instance = await DuckDBInstance.create(database);
  const connection = await instance.connect();
  try {
    if (sql.trim() === '') return;
    const reader = await connection.runAndReadAll(sql);
    if (reader.returnType !== ResultReturnType.QUERY_RESULT) return;
    if (opts.json) printJson(reader);
    else printTable(reader);
  } finally {
    connection.closeSync();
    instance.closeSync();
  }
}

main().catch((err) => {
  process.stderr.write(`${err && err.message ? err.message : String(err)}\n`);
  process.exitCode = 1;
});
