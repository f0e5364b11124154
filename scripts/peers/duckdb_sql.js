// The same in DuckDB (from npm, @duckdb/node-api): every document read by
// read_json_objects, one row per host and figure, medians and median
// absolute deviations in SQL. Prints the outlier hosts, one a line, sorted.
//
//   node duckdb_sql.js LIST   (one document path a line)
const fs = require('fs');
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const paths = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l);
  const instance = await DuckDBInstance.create(':memory:');
  const con = await instance.connect();
  // DuckDB takes most of the machine's memory by default; a shared machine
  // gives it DUCKDB_MEMORY (8GB unless set), spilling past it.
  await con.run(`SET memory_limit = '${process.env.DUCKDB_MEMORY || '8GB'}'`);
  await con.run('CREATE TABLE files (path VARCHAR)');
  const appender = await con.createAppender('files');
  for (const p of paths) {
    appender.appendVarchar(p);
    appender.endRow();
  }
  appender.closeSync();
  await con.run(`SET VARIABLE paths = (SELECT list(path) FROM files)`);
  const sql = `
    WITH d AS (SELECT json AS j FROM read_json_objects(getvariable('paths'), format = 'auto',
                                                       maximum_object_size = 67108864)),
    p AS (SELECT j->>'$.host' AS host, coalesce(j->>'$.cpu_model', '') AS grp,
                 unnest(from_json(j->'$.programs', '["JSON"]')) AS prog FROM d),
    q AS (SELECT host, grp, prog->>'$.program' AS program, prog FROM p
          WHERE coalesce(json_type(prog->'$.failure'), 'NULL') = 'NULL'),
    r AS (SELECT host, grp, program, part, unnest(json_keys(json_extract(prog, '$.' || part))) AS key, prog
          FROM q, (VALUES ('figures'), ('derived')) t(part)),
    f AS (SELECT host, grp, program || '.' || key AS figure,
                 TRY_CAST(json_extract(prog, '$.' || part || '."' || key || '".median') AS DOUBLE) AS v FROM r),
    v AS (SELECT * FROM f WHERE v IS NOT NULL),
    m AS (SELECT grp, figure, median(v) AS centre, count(*) AS n FROM v GROUP BY ALL),
    a AS (SELECT grp, figure, median(abs(v.v - m.centre)) AS mad FROM v JOIN m USING (grp, figure) GROUP BY ALL)
    SELECT DISTINCT host FROM v JOIN m USING (grp, figure) JOIN a USING (grp, figure)
    WHERE n >= 3 AND abs(v.v - centre) > greatest(6 * mad, 0.05 * abs(centre)) ORDER BY host`;
  const rows = (await con.runAndReadAll(sql)).getRows();
  process.stdout.write(rows.map((r) => r[0]).join('\n') + (rows.length ? '\n' : ''));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
