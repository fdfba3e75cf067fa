#!/usr/bin/env python3
"""Writes the Unicode tables of src/text/ as C++ source.

    python3 scripts/gen_unicode_tables.py src/text/unicode_tables.cpp

The data comes from the Python that runs this script (its unicodedata module and str.lower()),
so the tables follow that Python's Unicode version; the output names it. The generated file is
committed: building the engine never needs Python.

Tables (all sorted by code point, non-overlapping, searched by binary search):
  kLowercaseRuns        one-code-point lowercase mappings as runs of equal delta
  kLowercaseExpansions  code points whose lowercase form is several code points
  kCased                the derived Cased property
  kCaseIgnorable        the derived Case_Ignorable property
  kGraphemeExtend       Grapheme_Extend = Mn + Me + Other_Grapheme_Extend
  kNotPrintable         Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than U+0020
"""

import sys
import unicodedata

END = 0x110000
CAPITAL_SIGMA = "\u03a3"
FINAL_SIGMA = "\u03c2"

# Other_Grapheme_Extend from PropList.txt, which unicodedata does not expose. These are the
# Unicode 14.0 entries: spacing vowel signs and length marks that canonically combine like
# non-spacing ones, ZWNJ, the halfwidth katakana sound marks and the tag characters.
OTHER_GRAPHEME_EXTEND = [
    (0x09BE, 0x09BE), (0x09D7, 0x09D7), (0x0B3E, 0x0B3E), (0x0B57, 0x0B57),
    (0x0BBE, 0x0BBE), (0x0BD7, 0x0BD7), (0x0CC2, 0x0CC2), (0x0CD5, 0x0CD6),
    (0x0D3E, 0x0D3E), (0x0D57, 0x0D57), (0x0DCF, 0x0DCF), (0x0DDF, 0x0DDF),
    (0x1B35, 0x1B35), (0x200C, 0x200C), (0x302E, 0x302F), (0xFF9E, 0xFF9F),
    (0x1133E, 0x1133E), (0x11357, 0x11357), (0x114B0, 0x114B0), (0x114BD, 0x114BD),
    (0x115AF, 0x115AF), (0x11930, 0x11930), (0x1D165, 0x1D165), (0x1D16E, 0x1D172),
    (0xE0020, 0xE007F),
]

NOT_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}


def is_cased(cp):
    # For a single character CPython's islower/isupper read the derived Lowercase and Uppercase
    # properties and istitle adds Lt, which together make Cased.
    ch = chr(cp)
    return ch.islower() or ch.isupper() or ch.istitle()


def lowers_sigma_to_final(text):
    return (text + CAPITAL_SIGMA).lower()[-1] == FINAL_SIGMA


def is_case_ignorable(cp):
    # CPython's str.lower() applies the Final_Sigma rule with its own Case_Ignorable table, which
    # unicodedata does not expose; probe it. Looking back from the sigma, an ignorable code point
    # is skipped, so "A" + ch gives a final sigma; alone, an ignorable ch leaves nothing cased
    # before the sigma, so it does not. A non-ignorable ch gives the same answer both ways.
    ch = chr(cp)
    return lowers_sigma_to_final("A" + ch) and not lowers_sigma_to_final(ch)


def is_grapheme_extend(cp):
    if unicodedata.category(chr(cp)) in ("Mn", "Me"):
        return True
    return any(first <= cp <= last for first, last in OTHER_GRAPHEME_EXTEND)


def is_not_printable(cp):
    return cp != 0x20 and unicodedata.category(chr(cp)) in NOT_PRINTABLE_CATEGORIES


def ranges_of(predicate):
    ranges = []
    start = None
    for cp in range(END + 1):
        inside = cp < END and predicate(cp)
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            ranges.append((start, cp - 1))
            start = None
    return ranges


def lowercase_tables():
    """Returns (runs, expansions): runs are [first, last, delta, stride] lists."""
    runs = []
    expansions = []
    for cp in range(END):
        lower = chr(cp).lower()
        if lower == chr(cp):
            continue
        if len(lower) > 1:
            if len(lower) > 3:
                sys.exit(f"U+{cp:04X} lower-cases to more than three code points")
            expansions.append((cp, [ord(c) for c in lower]))
            continue
        delta = ord(lower) - cp
        if runs and runs[-1][2] == delta:
            run = runs[-1]
            gap = cp - run[1]
            # Upper/lower pairs often alternate (Latin Extended-A, Cyrillic), so a run may step
            # by two; the stride is fixed by its second member.
            if run[0] == run[1] and gap in (1, 2):
                run[1], run[3] = cp, gap
                continue
            if gap == run[3]:
                run[1] = cp
                continue
        runs.append([cp, cp, delta, 1])
    return runs, expansions


def check_lowercase(runs, expansions):
    """Decodes the tables back and compares them with str.lower() for every code point."""
    mapped = {}
    for first, last, delta, stride in runs:
        for cp in range(first, last + 1, stride):
            if cp in mapped:
                sys.exit(f"U+{cp:04X} is in two lowercase runs")
            mapped[cp] = chr(cp + delta)
    for cp, lower in expansions:
        mapped[cp] = "".join(chr(c) for c in lower)
    starts = [run[0] for run in runs]
    if starts != sorted(starts) or any(a[1] >= b[0] for a, b in zip(runs, runs[1:])):
        sys.exit("lowercase runs overlap or are out of order")
    for cp in range(END):
        if mapped.get(cp, chr(cp)) != chr(cp).lower():
            sys.exit(f"lowercase tables disagree with str.lower() at U+{cp:04X}")


def hex_cp(cp):
    return f"0x{cp:04X}"


def emit_rows(out, cells, per_line):
    for i in range(0, len(cells), per_line):
        out.append("    " + ", ".join(cells[i:i + per_line]) + ",")


def emit_ranges(out, name, ranges):
    out.append(f"constexpr CodePointRange {name}Data[] = {{")
    emit_rows(out, [f"{{{hex_cp(a)}, {hex_cp(b)}}}" for a, b in ranges], 4)
    out.append("};")
    out.append("")


def generate():
    runs, expansions = lowercase_tables()
    check_lowercase(runs, expansions)
    properties = [
        ("kCased", ranges_of(is_cased)),
        ("kCaseIgnorable", ranges_of(is_case_ignorable)),
        ("kGraphemeExtend", ranges_of(is_grapheme_extend)),
        ("kNotPrintable", ranges_of(is_not_printable)),
    ]

    out = [
        "// Generated by scripts/gen_unicode_tables.py from the unicodedata module of Python "
        f"{sys.version_info.major}.{sys.version_info.minor}",
        f"// (Unicode {unicodedata.unidata_version}). Do not edit; run the script again instead.",
        '#include "text/unicode_tables.h"',
        "",
        "namespace tolvane::text::tables {",
        "namespace {",
        "",
        "constexpr LowercaseRun kLowercaseRunsData[] = {",
    ]
    emit_rows(out, [f"{{{hex_cp(a)}, {hex_cp(b)}, {d}, {s}}}" for a, b, d, s in runs], 3)
    out.append("};")
    out.append("")
    out.append("constexpr LowercaseExpansion kLowercaseExpansionsData[] = {")
    for cp, lower in expansions:
        padded = lower + [0] * (3 - len(lower))
        out.append(f"    {{{hex_cp(cp)}, {{{', '.join(hex_cp(c) for c in padded)}}}}},")
    out.append("};")
    out.append("")
    for name, ranges in properties:
        emit_ranges(out, name, ranges)
    out.append("}  // namespace")
    out.append("")
    out.append(f'constinit const std::string_view kUnicodeVersion = "{unicodedata.unidata_version}";')
    out.append("constinit const std::span<const LowercaseRun> kLowercaseRuns{kLowercaseRunsData};")
    out.append("constinit const std::span<const LowercaseExpansion> kLowercaseExpansions{")
    out.append("    kLowercaseExpansionsData};")
    for name, _ in properties:
        out.append(f"constinit const std::span<const CodePointRange> {name}{{{name}Data}};")
    out.append("")
    out.append("}  // namespace tolvane::text::tables")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUTPUT.cpp")
    text = generate()
    with open(sys.argv[1], "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
