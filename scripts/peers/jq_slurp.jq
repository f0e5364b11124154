# The same with jq -s: every document slurped into one array, the figures'
# medians grouped by CPU model and figure. Prints the outlier hosts.
def median: sort | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end;
def abs: if . < 0 then -. else . end;
[ .[] | . as $d | .programs[] | select(.failure == null) | . as $p
  | ("figures", "derived") as $part | $p[$part] | to_entries[] | select(.value.median != null)
  | {host: $d.host, key: [($d.cpu_model // ""), ($p.program + "." + .key)], v: .value.median} ]
| group_by(.key) | map(select(length >= 3))
| map((map(.v) | median) as $m | (map(.v - $m | abs) | median) as $mad
      | .[] | select((.v - $m | abs) > ([6 * $mad, 0.05 * ($m | abs)] | max)) | .host)
| unique | .[]
