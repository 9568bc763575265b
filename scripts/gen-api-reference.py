#!/usr/bin/env python3
"""Writes the C API reference (Markdown) from the comments of the public
header, so that the reference and the header cannot drift apart.

    scripts/gen-api-reference.py [include/vendlink.h] > docs/api-reference.md

The header's own layout is the input format: sections open with a banner
comment, a comment right above a declaration describes it, a comment at the
end of a #define or a record field describes that line.  Record offsets are
computed from the field types (the records are packed).
"""
import re
import sys

SIZES = {"uint8_t": 1, "char": 1, "uint16_t": 2, "uint32_t": 4, "int32_t": 4}
SKIP_DEFINES = {"VENDLINK_H", "VENDLINK_CALL", "VENDLINK_API"}


def clean_comment(text):
    """The words of a /* ... */ comment, without its frame."""
    text = text.strip()
    text = re.sub(r"^/\*+", "", text)
    text = re.sub(r"\*+/$", "", text)
    lines = [re.sub(r"^\s*\*\s?", "", l).rstrip() for l in text.splitlines()]
    return " ".join(l.strip() for l in lines if l.strip())


def cell(text):
    return text.replace("|", "\\|")


class Section:
    def __init__(self, title, intro):
        self.title, self.intro = title, intro
        self.constants, self.records, self.functions = [], [], []


def parse(lines):
    sections = [Section("Overview", "")]
    pending = ""  # the comment right above the next declaration
    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if stripped.startswith("/* ----"):
            body = []
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("* ----"):
                body.append(re.sub(r"^\s*\*\s?", "", lines[i]).rstrip())
                i += 1
            text = " ".join(b.strip() for b in body if b.strip())
            if text.startswith("Layout checks"):
                break
            # "Title: what it is ..." or "Title.  More ...": the title is the
            # part before the first colon or full stop.
            m = re.match(r"(.+?)(?::\s+|\.\s+|\.?$)(.*)", text)
            title, intro = m.group(1), m.group(2).strip()
            if intro:
                intro = intro[0].upper() + intro[1:]
            sections.append(Section(title, intro))
            pending = ""
            i += 1
            continue
        if stripped.startswith("/*"):
            block = [line]
            while "*/" not in block[-1] and i + 1 < len(lines):
                i += 1
                block.append(lines[i])
            text = clean_comment("\n".join(block))
            if sections[-1].title == "Overview" and not sections[-1].intro:
                # The header's opening comment, lines kept (it holds a list).
                raw = [re.sub(r"^\s*(/\*+|\*+/|\*)\s?", "", l).rstrip() for l in block]
                sections[-1].intro = "\n".join(raw).strip()
            else:
                pending = text
            i += 1
            continue
        if not stripped:
            pending = ""
            i += 1
            continue
        m = re.match(r"#define\s+(\w+)\s+(.*?)\s*(/\*(.*)\*/)?\s*$", stripped)
        if m and m.group(1) not in SKIP_DEFINES and not m.group(1).startswith("VENDLINK_CHECK") \
                and not m.group(1).startswith("VENDLINK_STATIC"):
            note = clean_comment(m.group(3)) if m.group(3) else pending
            sections[-1].constants.append((m.group(1), m.group(2), note))
            i += 1
            continue
        m = re.match(r"typedef struct (\w+) \{", stripped)
        if m:
            name, fields, offset = m.group(1), [], 0
            i += 1
            while not lines[i].strip().startswith("}"):
                f = re.match(r"\s*(\w+)\s+(\w+)(\[(\d+)\])?;\s*(/\*(.*)\*/)?", lines[i])
                if f:
                    count = int(f.group(4)) if f.group(4) else 1
                    width = SIZES.get(f.group(1), 4) * count
                    ftype = f.group(1) + (f"[{count}]" if f.group(3) else "")
                    note = clean_comment(f.group(5)) if f.group(5) else ""
                    fields.append((offset, f.group(2), ftype, note))
                    offset += width
                i += 1
            sections[-1].records.append((name, offset, pending, fields))
            pending = ""
            i += 1
            continue
        if stripped.startswith("VENDLINK_API"):
            decl = stripped
            while not decl.endswith(";"):
                i += 1
                decl += " " + lines[i].strip()
            decl = re.sub(r"\s+", " ", decl.replace("VENDLINK_API ", "").replace("VENDLINK_CALL ", ""))
            sections[-1].functions.append((decl.rstrip(";"), pending))
            pending = ""
            i += 1
            continue
        i += 1
    return sections


def render(sections, source):
    out = ["# C API reference", "",
           f"Generated from `{source}` by `scripts/gen-api-reference.py`; do not edit by hand.",
           "The narrative reference with examples is [api.md](api.md).", ""]
    for s in sections:
        if not (s.intro or s.constants or s.records or s.functions):
            continue
        out += [f"## {s.title}", ""]
        if s.intro:
            out += [s.intro, ""]
        if s.functions:
            out += ["| Function | |", "|---|---|"]
            out += [f"| `{cell(d)}` | {cell(n)} |" for d, n in s.functions]
            out.append("")
        if s.constants:
            out += ["| Constant | Value | |", "|---|---|---|"]
            out += [f"| `{n}` | `{cell(v)}` | {cell(c)} |" for n, v, c in s.constants]
            out.append("")
        for name, size, note, fields in s.records:
            out += [f"### `{name}` ({size} bytes)", ""]
            if note:
                out += [note, ""]
            out += ["| Offset | Field | Type | |", "|---|---|---|---|"]
            out += [f"| {o} | `{f}` | `{t}` | {cell(c)} |" for o, f, t, c in fields]
            out.append("")
    return "\n".join(out).rstrip() + "\n"


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "include/vendlink.h"
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    sys.stdout.write(render(parse(lines), "include/vendlink.h"))


if __name__ == "__main__":
    main()
