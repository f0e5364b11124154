#!/usr/bin/env python3
"""What html.sh asks of the pages and of what Chromium made of them.

  htmlcheck.py dom DUMP [--merge MERGED.json | --run RUN.json] [--text TEXT]...
      DUMP is Chromium's --dump-dom of a page. Always: no element or
      attribute that runs code or fetches anything. With --merge, the
      document merge -f json gave for the same input: a plot per figure with
      one marker per host (or a density strip that counts them), the
      outliers drawn as such and named (labelled, or listed beneath the plot
      when the label rows are full), every failure's host and message. With
      --run, run -f json's document: a
      plot per figure with a marker per run value, derived figures against
      their model range, every failure's message and hint. Each --text must
      be in the page's text. Always too: every mark of a plot lies inside
      it, outlier labels keep apart in at most LABELROWS rows, and no
      control that steers the direction of text is on the page, but the
      isolates of names in tooltips, each closed within its text.
  htmlcheck.py png FILE       the screenshot is not all one colour
  htmlcheck.py net NETLOG     the page (a file:// one) fetched nothing
  htmlcheck.py cluster DIR N [CROWD]
                              writes N hosts' run documents into DIR,
                              node0001 ... with one outlier planted, or a
                              crowd of CROWD outliers close together
Exits 1 with the reasons on standard error when a check fails.
"""
import json
import re
import struct
import sys
import zlib
from html.parser import HTMLParser

# Elements that run code, fetch something or leave the page.
FORBIDDEN = {"script", "iframe", "frame", "object", "embed", "img", "image", "link", "video", "audio",
             "source", "track", "base", "form", "use", "foreignobject", "a"}

failures = []

# What htmlpage.cpp allows: rows of outlier labels, and the width of a
# character of the label font, about.
LABELROWS = 6
CHARWIDTH = 7.2

# Controls that steer the direction of text, and the C1 controls: the page
# shows them as \u202e.
HIDDEN = {0x61C, 0x200E, 0x200F} | set(range(0x80, 0xA0)) | set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))


def shown(text):
    """text as the page shows it: hidden controls visible, a CR dropped."""
    return "".join("\\u%04x" % ord(c) if ord(c) in HIDDEN else "" if c == "\r" else c for c in text)


def fail(why):
    failures.append(why)


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children, self.text = tag, dict(attrs), parent, [], ""
        self.content = []  # text and child nodes, in order

    def alltext(self):
        return "".join(c if isinstance(c, str) else c.alltext() for c in self.content)

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()

    def classes(self):
        return self.attrs.get("class", "").split()


VOID = {"meta", "br", "hr", "input", "link", "img", "area", "base", "col", "embed", "source", "track", "wbr"}


class Tree(HTMLParser):
    def __init__(self):
        super().__init__()
        self.root = Node("#root", [], None)
        self.at = self.root

    def handle_starttag(self, tag, attrs):
        n = Node(tag, attrs, self.at)
        self.at.children.append(n)
        self.at.content.append(n)
        if tag not in VOID:
            self.at = n

    def handle_startendtag(self, tag, attrs):
        n = Node(tag, attrs, self.at)
        self.at.children.append(n)
        self.at.content.append(n)

    def handle_endtag(self, tag):
        n = self.at
        while n is not self.root and n.tag != tag:
            n = n.parent
        if n is not self.root:
            self.at = n.parent

    def handle_data(self, data):
        self.at.text += data
        self.at.content.append(data)


def parse(path):
    t = Tree()
    with open(path, encoding="utf-8") as f:
        t.feed(f.read())
    t.close()
    return t.root


def safe(root):
    for n in root.walk():
        if n.tag in FORBIDDEN:
            fail("a <%s> element is on the page" % n.tag)
        for name, value in n.attrs.items():
            if name.startswith("on"):
                fail("<%s> has an event attribute %s" % (n.tag, name))
            if name in ("src", "href", "xlink:href", "srcset", "action", "formaction", "background"):
                fail("<%s> refers to something: %s=%r" % (n.tag, name, value))
            if name == "style" and "url(" in (value or ""):
                fail("<%s> style fetches: %r" % (n.tag, value))
        if n.tag == "style" and ("url(" in n.text or "@import" in n.text):
            fail("the style sheet fetches something")


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def inside(name, svg):
    """Every mark of the plot svg lies within its width and height."""
    width, height = number(svg.attrs.get("width")), number(svg.attrs.get("height"))
    if width is None or height is None:
        fail("%s: a plot without its size" % name)
        return
    for m in svg.walk():
        points = []
        if m.tag == "circle":
            points.append((m.attrs.get("cx"), m.attrs.get("cy")))
        elif m.tag in ("rect", "text"):
            points.append((m.attrs.get("x"), m.attrs.get("y")))
            if m.tag == "rect":
                x, y, w, h = (number(m.attrs.get(a)) for a in ("x", "y", "width", "height"))
                points.append((x + w, y + h) if None not in (x, y, w, h) else (None, None))
        elif m.tag == "line":
            points += [(m.attrs.get("x1"), m.attrs.get("y1")), (m.attrs.get("x2"), m.attrs.get("y2"))]
        elif m.tag == "path":
            d = m.attrs.get("d", "")
            first = re.findall(r"-?[0-9.]+(?:e[-+]?[0-9]+)?", d)[:2] if d.startswith("M") else []
            points.append(tuple(first) if len(first) == 2 else (None, None))
        for px, py in points:
            x, y = number(px), number(py)
            if x is None or y is None or not (0 <= x <= width and 0 <= y <= height):
                fail("%s: a <%s> at (%s, %s), outside the plot of %s x %s" % (name, m.tag, px, py, width, height))


def labelsapart(name, labels):
    """Outlier labels: at most LABELROWS rows, none over another in its row."""
    rows = {}
    for x, y, text in labels:
        rows.setdefault(y, []).append((x, x + len(text) * CHARWIDTH))
    if len(rows) > LABELROWS:
        fail("%s: outlier labels in %d rows, more than %d" % (name, len(rows), LABELROWS))
    for y, spans in rows.items():
        spans.sort()
        for (a, b), (c, _) in zip(spans, spans[1:]):
            if c < b:
                fail("%s: outlier labels meet in the row at y=%s" % (name, y))
                break


def plots(root):
    """Each strip plot by its name: ordinary markers' and outliers' titles,
    the labels, the hosts its density strip counts, and the outliers named
    beneath it."""
    out = {}
    for parent in root.walk():
        for i, n in enumerate(parent.children):
            if n.tag != "svg" or "strip" not in n.classes():
                continue
            name = n.attrs.get("aria-label", "")
            if name in out:
                fail("two plots of " + name)
            p = {"markers": [], "outliers": [], "labels": [], "bands": [], "binned": 0, "beneath": []}
            labels = []
            for m in n.walk():
                titles = [c.alltext() for c in m.children if c.tag == "title"]
                if m.tag == "circle" and titles:
                    p["markers"].append(titles[0])
                elif m.tag == "path" and "o" in m.classes() and titles:
                    p["outliers"].append(titles[0])
                elif m.tag == "text" and "ol" in m.classes():
                    p["labels"].append(m.alltext())
                    labels.append((number(m.attrs.get("x")), m.attrs.get("y"), m.alltext()))
                elif m.tag == "rect" and titles and m.parent and "h" in m.parent.classes():
                    p["binned"] += int(titles[0].split()[0])
                elif m.tag == "rect":
                    p["bands"].extend(m.classes())
            for after in parent.children[i + 1:]:
                if after.tag != "p" or "more" not in after.classes():
                    break
                p["beneath"] += [b.alltext() for b in after.walk() if b.tag == "bdi"]
            inside(name, n)
            labelsapart(name, labels)
            out[name] = p
    return out


def titlehost(title):
    # "HOST: VALUE (DEVIATION)", the host isolated; a host's name may hold ": " itself.
    host = title.rpartition(": ")[0]
    if not (host.startswith("\u2068") and host.endswith("\u2069")):
        fail("a tooltip's name is not isolated: %r" % title)
    return host.strip("\u2068\u2069")


def isolates(root):
    """No control that steers the direction of text on the page but the
    isolates of tooltips' names, each closed in its own text; names and
    messages in the page's text are isolated in <bdi>."""
    for n in root.walk():
        for c in n.content:
            if not isinstance(c, str):
                continue
            depth = 0
            for ch in c:
                if ch == "\u2068":
                    depth += 1
                elif ch == "\u2069":
                    depth -= 1
                    if depth < 0:
                        break
                elif ord(ch) in HIDDEN:
                    fail("U+%04X in <%s> on the page" % (ord(ch), n.tag))
            if depth != 0:
                fail("an isolate left open in <%s>: %r" % (n.tag, c))


# The order the programs run in; others come after them.
RUNORDER = ["colsweep", "spinprobe", "spinprobe-small"]


def checkmerge(root, plotted, merged):
    programs = []
    for name in plotted:  # in page order
        prog = name.partition(".")[0]
        if prog not in programs:
            programs.append(prog)
        elif programs[-1] != prog:
            fail("the plots of %s are not together" % prog)
    rank = [RUNORDER.index(p) if p in RUNORDER else len(RUNORDER) for p in programs]
    if rank != sorted(rank):
        fail("programs in the order %s" % programs)
    figures = {shown(k): v for k, v in merged["figures"].items()}
    if sorted(plotted) != sorted(figures):
        fail("plots %s, figures %s" % (sorted(plotted), sorted(figures)))
    for name, fig in figures.items():
        p = plotted.get(name)
        if p is None:
            continue
        hosts = sorted(shown(h) for h in fig["hosts"])
        drawn = sorted(titlehost(t) for t in p["markers"] + p["outliers"])
        if p["binned"]:
            if p["markers"] or len(drawn) + p["binned"] != len(hosts) or not set(drawn) <= set(hosts):
                fail("%s: a density strip of %d hosts and %d markers, %d hosts wanted" %
                     (name, p["binned"], len(drawn), len(hosts)))
        elif drawn != hosts:
            fail("%s: markers of %d hosts, %d wanted; missing %s" %
                 (name, len(drawn), len(hosts), sorted(set(hosts) - set(drawn))[:5]))
        want = sorted(shown(h) for h in fig["outliers"])
        named = sorted(p["labels"] + p["beneath"])
        if sorted(titlehost(t) for t in p["outliers"]) != want or named != want:
            fail("%s: outliers drawn %s, named %s, wanted %s" %
                 (name, [titlehost(t) for t in p["outliers"]][:20], named[:20], want[:20]))
        if fig["judged"] != ("b" in p["bands"]):
            fail("%s: normal band %s, judged %s" % (name, "b" in p["bands"], fig["judged"]))
    # A row per program, message and reason, its hosts each isolated: the
    # hosts, the program, the reason ("-" for none), the message (a <pre>),
    # and the hint, unless every failure shares it.
    rows = [n for n in root.walk() if n.tag == "tr" and n.parent and "failures" in n.parent.classes()
            or n.tag == "tr" and n.parent and n.parent.parent and "failures" in n.parent.parent.classes()]
    cells = {}
    for r in rows:
        tds = [c for c in r.children if c.tag == "td"]
        if len(tds) in (4, 5):
            names = [b.alltext() for b in tds[0].walk() if b.tag == "bdi"]
            cells.setdefault((tds[1].alltext(), tds[2].alltext(), tds[3].alltext()), []).extend(names)
    for f in merged["failures"] + merged.get("unmeasured", []):
        key = (shown(f["program"]), f.get("reason") or "-", shown(f["message"]))
        if shown(f["host"]) not in cells.get(key, []):
            fail("failure of %s (%s) not listed as it came: %s" % (f["host"], f["program"], list(cells)[:5]))


def checkrun(root, plotted, run):
    text = root.alltext()
    for prog in run["programs"]:
        for group in ("figures", "derived"):
            for key, fig in prog[group].items():
                name = prog["program"] + "." + key
                values = [(i + 1, v) for i, v in enumerate(fig["values"]) if v is not None]
                p = plotted.get(name)
                if not values:
                    if p is not None:
                        fail(name + ": a plot without values")
                    continue
                if p is None:
                    fail(name + ": no plot")
                    continue
                runs = sorted(int(titlehost(t).split()[1]) for t in p["markers"])
                if runs != [i for i, _ in values]:
                    fail("%s: markers of runs %s, values of runs %s" % (name, runs, [i for i, _ in values]))
                judged = group == "derived" and fig["verdict"] != "unjudged"
                if judged != ("r" in p["bands"]):
                    fail("%s: model band %s, verdict %s" % (name, "r" in p["bands"], fig.get("verdict")))
        f = prog["failure"]
        if f:
            pres = [n.alltext() for n in root.walk() if n.tag == "pre"]
            if shown(f["message"]) not in pres:
                fail("%s: failure message not shown as it came" % prog["program"])
            if f["hint"] and "hint: " + f["hint"] not in text:
                fail("%s: hint not shown" % prog["program"])


def cpuof(title):
    # "CPU 17: VALUE", its name isolated, or the label "CPU 17"
    return int(title.split(":")[0].strip("\u2068\u2069").split()[1])


def checkunits(root, plotted, run):
    pres = [n.alltext() for n in root.walk() if n.tag == "pre"]
    text = root.alltext()
    for prog in run["programs"]:
        for group in ("figures", "derived"):
            for key in prog[group]:
                name = prog["program"] + "." + key
                units = [u for u in prog["units"] if u[group][key]["median"] is not None]
                p = plotted.get(name)
                if not units:
                    if p is not None:
                        fail(name + ": a plot without units")
                    continue
                if p is None:
                    fail(name + ": no plot")
                    continue
                drawn = sorted(cpuof(t) for t in p["markers"] + p["outliers"])
                if drawn != sorted(u["cpu"] for u in units):
                    fail("%s: markers of CPUs %s, units %s" % (name, drawn, [u["cpu"] for u in units]))
                bad = sorted(u["cpu"] for u in units if group == "derived" and
                             (u["derived"][key]["outlier"] or u["derived"][key]["verdict"] == "outside"))
                odd = sorted(cpuof(t) for t in p["outliers"])
                labels = sorted(cpuof(t) for t in p["labels"] + p["beneath"])
                if odd != bad or labels != bad:
                    fail("%s: at fault drawn %s, labelled %s, wanted %s" % (name, odd, labels, bad))
        for u in prog["units"]:
            f = u["failure"]
            if f and (shown(f["message"]) not in pres or "CPU %d: failed on run %d" % (u["cpu"], f["run"]) not in text):
                fail("%s: the failure on CPU %d not shown as it came" % (prog["program"], u["cpu"]))


def dom(args):
    root = parse(args[0])
    safe(root)
    isolates(root)
    plotted = plots(root)
    if not any(n.tag == "svg" for n in root.walk()):
        fail("no plot at all")
    i = 1
    texts = []
    while i < len(args):
        opt, val = args[i], args[i + 1]
        i += 2
        if opt == "--merge":
            checkmerge(root, plotted, json.load(open(val)))
        elif opt == "--run":
            checkrun(root, plotted, json.load(open(val)))
        elif opt == "--units":
            checkunits(root, plotted, json.load(open(val)))
        elif opt == "--text":
            texts.append(val)
        else:
            fail("no option " + opt)
    body = root.alltext()
    for t in texts:
        if t not in body:
            fail("text not on the page: %r" % t)


def pixels(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(path + " is no PNG")
        return []
    pos, idat, w, h, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace:
                fail("%s: PNG form not read here (depth %d, colour type %d)" % (path, depth, ctype))
                return []
        elif kind == b"IDAT":
            idat += body
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = w * bpp
    prev = bytearray(stride)
    rows = []
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return [r[x:x + bpp] for r in rows for x in range(0, stride, bpp)]


def png(args):
    px = pixels(args[0])
    if not px:
        fail(args[0] + ": no pixels")
        return
    counts = {}
    for p in px:
        counts[p] = counts.get(p, 0) + 1
    background = max(counts.values())
    # Not blank: more than one colour, and more than a stray pixel of it.
    if len(counts) < 2 or len(px) - background < len(px) // 1000:
        fail("%s is blank: %d colours, %d of %d pixels not the background" %
             (args[0], len(counts), len(px) - background, len(px)))


def net(args):
    log = json.load(open(args[0]))
    for e in log.get("events", []):
        p = e.get("params", {})
        url = p.get("url", "")
        page = p.get("initiator") == "null" or str(p.get("initiator", "")).startswith("file:") \
            or "site=file://" in str(p.get("site_for_cookies", ""))
        if url and page:
            fail("the page fetched " + url)


def cluster(args):
    """N hosts alike but for noise, one planted outlier: node0617 runs spinprobe 20 % slow.
    With CROWD, that many outliers instead, spread among the hosts and close
    together: each 20 % slow and a tenth of a per cent apart."""
    out, n = args[0], int(args[1])
    crowd = int(args[2]) if len(args) > 2 else 0
    digits = max(4, len(str(n)))
    slow = {617: 0.8} if not crowd else {5 + k * (n // crowd): 0.8 - k * 0.001 for k in range(crowd)}

    def fig(v):
        return {"values": [v], "min": v, "median": v, "max": v, "mean": v, "cv": None}

    def der(v, low, high):
        return {"values": [v], "median": v, "low": low, "high": high, "verdict": "expected"}

    for i in range(1, n + 1):
        host = "node%0*d" % (digits, i)
        noise = 1 + ((i * 7919) % 201 - 100) / 10000  # within 1 %
        ghz = 2.0 * noise * slow.get(i, 1)
        cycles = 1e9 * noise
        progs = [{"program": "colsweep", "runs_requested": 5, "runs_completed": 5, "failure": None,
                  "figures": {"flops": fig(41943040), "l1_dcm": fig(round(20971520 * noise)),
                              "l3_dcm": fig(1000 + i % 7), "mflops": fig(167.77 * noise)},
                  "derived": {"l1_dcm_per_element": der(noise, 0.9, 2.5),
                              "l3_dcm_per_element": der((1000 + i % 7) / 20971520, None, 0.05),
                              "ns_per_element": der(11.92 / noise, None, None) | {"verdict": "unjudged"}}}]
        for name, side in (("spinprobe", 1000), ("spinprobe-small", 100)):
            it = side ** 3
            progs.append({"program": name, "runs_requested": 5, "runs_completed": 5, "failure": None,
                          "figures": {"cycles": fig(cycles * it / 1e9), "seconds": fig(cycles * it / 1e9 / ghz / 1e9),
                                      "l3_tcm": fig(40 + i % 5)},
                          "derived": {"cycles_per_iteration": der(cycles / 1e9, 0.45, 3.0),
                                      "ghz": der(ghz, 0.3, 7.0),
                                      "l3_tcm_per_iteration": der((40 + i % 5) / it, None, 0.001)}})
        doc = {"tool": "papiprobes", "version": "1.0.0", "host": host, "cpu_model": "Test CPU",
               "pinned_cpu": 15, "simulated": False, "caches": None, "programs": progs}
        with open("%s/%s.json" % (out, host), "w") as f:
            json.dump(doc, f)


if __name__ == "__main__":
    {"dom": dom, "png": png, "net": net, "cluster": cluster}[sys.argv[1]](sys.argv[2:])
    for why in failures:
        print("htmlcheck: " + why, file=sys.stderr)
    sys.exit(1 if failures else 0)
