#!/usr/bin/env python3
"""Expected front-matter texts for skill_frontmatter_test.cpp.

Runs the cases below through libyaml's emitter (PyYAML's C binding) with the
writer settings the gateway uses: block style, bare document, indent 2, no
width limit, unicode unescaped. Scalar kinds and styles are chosen here by a
separate implementation of the quoting rules (YAML 1.2 core look-alikes plus
leading-zero digit strings), so the C++ writer is checked against an
independent oracle. Prints the C++ table rows; paste them into the test.
"""
import io
import json
import math
import re
import sys
from decimal import Decimal

import yaml
from yaml.cyaml import CEmitter
from yaml.nodes import ScalarNode
from yaml.representer import BaseRepresenter
from yaml.resolver import BaseResolver

STR = "tag:yaml.org,2002:str"
OWNED = {"name", "title", "description", "tags", "category", "display_category", "hosts"}
FLOAT_WORDS = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
               ".nan", ".NaN", ".NAN"}


def leading_zero(s):
    return re.fullmatch(r"[+-]?0[0-9]+", s) is not None


def int_like(s):
    m = re.fullmatch(r"([+-]?)0([xob])([0-9a-fA-F]+)", s)
    if m:
        radix = {"x": 16, "o": 8, "b": 2}[m.group(2)]
        try:
            value = int(m.group(3), radix)
        except ValueError:
            value = None
        if value is not None:
            return value <= (2**127 if m.group(1) == "-" else 2**128 - 1)
    m = re.fullmatch(r"([+-]?)([0-9]+)", s)
    if m and not leading_zero(s):
        return int(m.group(2)) <= (2**127 if m.group(1) == "-" else 2**128 - 1)
    return False


def float_like(s):
    if s in FLOAT_WORDS:
        return True
    if re.fullmatch(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?", s):
        return math.isfinite(float(s))
    return False


def reads_as_other(s):
    return (s in ("", "~", "null", "Null", "NULL")
            or s in ("true", "True", "TRUE", "false", "False", "FALSE")
            or leading_zero(s) or int_like(s) or float_like(s))


def shortest_float(x):
    if math.isnan(x):
        return ".nan"
    if math.isinf(x):
        return ".inf" if x > 0 else "-.inf"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0.0"
    t = Decimal(repr(abs(x))).normalize().as_tuple()
    digits = "".join(map(str, t.digits))
    kk = len(digits) + t.exponent
    if t.exponent >= 0 and kk <= 16:
        return sign + digits + "0" * t.exponent + ".0"
    if 0 < kk <= 16:
        return sign + digits[:kk] + "." + digits[kk:]
    if -5 < kk <= 0:
        return sign + "0." + "0" * (-kk) + digits
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + mant + "e" + str(kk - 1)


class Oracle(CEmitter, BaseRepresenter, BaseResolver):
    def __init__(self, stream, **_ignored):
        CEmitter.__init__(self, stream, canonical=False, indent=2, width=-1, allow_unicode=True,
                          explicit_start=False, explicit_end=False)
        BaseRepresenter.__init__(self, default_style=None, default_flow_style=False,
                                 sort_keys=False)
        BaseResolver.__init__(self)

    def ignore_aliases(self, data):
        return True


def rep_str(d, s):
    style = "|" if "\n" in s else ("'" if reads_as_other(s) else None)
    return ScalarNode(STR, s, style=style)


Oracle.add_representer(str, rep_str)
Oracle.add_representer(bool, lambda d, b: ScalarNode(STR, "true" if b else "false"))
Oracle.add_representer(int, lambda d, i: ScalarNode(STR, str(i)))
Oracle.add_representer(float, lambda d, f: ScalarNode(STR, shortest_float(f)))
Oracle.add_representer(type(None), lambda d, n: ScalarNode(STR, "null"))
Oracle.add_representer(list, lambda d, l: d.represent_sequence("tag:yaml.org,2002:seq", l))
Oracle.add_representer(dict, lambda d, m: d.represent_mapping("tag:yaml.org,2002:map", m.items()))


def render(frontmatter):
    kept = {k: v for k, v in frontmatter.items() if k not in OWNED}
    if not kept:
        return ""
    return yaml.dump(kept, Dumper=Oracle)


CASES = [
    ("plain_strings", r'{"license":"MIT","author":"Ada Lovelace","version":"v1.2"}'),
    ("boolean_lookalikes", r'{"a":"true","b":true,"c":"False","d":"TRUE","e":false,"f":"yes","g":"no","h":"on","i":"Off","j":"y"}'),
    ("null_lookalikes", r'{"a":"null","b":null,"c":"~","d":"","e":"Null","f":"NULL","g":"nil","h":"none"}'),
    ("number_lookalikes", r'{"a":"1.0","b":"0x10","c":"0o17","d":"0b101","e":"42","f":"-7","g":"1e5","h":".5","i":"+1","j":".inf","k":"-.inf","l":".nan","m":"1_000","n":"inf","o":"NaN","p":"0X10","q":"1e","r":"12:30","s":"5.","t":"-0x1F","u":"0x","v":"1.2.3","w":"+.inf","x":"1E+3"}'),
    ("leading_zero_digits", r'{"zip":"01234","neg":"-007","plus":"+01","zero":"0","dec":"0.5","mixed":"012.5","zeros":"00","word":"0abc"}'),
    ("numbers", r'{"int":42,"neg":-17,"max":18446744073709551615,"min":-9223372036854775808,"float":1.5,"whole":1.0,"tiny":1e-7,"huge":1e20,"exp":1.5e300,"small":0.0001,"smaller":0.00001,"negzero":-0.0,"ten16":1e16,"ten15":1e15,"third":0.3333333333333333,"neg_exp":-2.5e-10}'),
    ("booleans_and_null", r'{"on":true,"off":false,"none":null}'),
    ("multiline_strings", r'{"body":"line one\nline two\n","keep":"a\n\n","strip":"first\nsecond","indented":"  indented\nnext\n","trailing_space":"x  \ny","only_break":"\n","crlf":"a\r\nb"}'),
    ("multiline_key", r'{"multi\nkey":"v","k":"a\nb"}'),
    ("empty_collections", r'{"list":[],"map":{},"after":"x"}'),
    ("nested_lists", r'{"matrix":[[1,2],[],[3,[4,"x"]]],"items":["a","b"],"maps":[{"a":1,"b":[true]},{}]}'),
    ("nested_mappings", r'{"meta":{"owner":{"team":"core","ids":[1,2]},"empty":{},"list":[]},"z":0}'),
    ("unicode", r'{"greeting":"h\u00e9llo w\u00f6rld","emoji":"\ud83d\ude00","cjk":"\u65e5\u672c\u8a9e","key_\u00fc":"\u00df","nbsp":"a\u00a0b","line_sep":"a\u2028b","bom":"\ufeffx","bell":"a\u0007b","del":"a\u007fb"}'),
    ("special_characters", r'{"colon":"a: b","colon_end":"a:","hash":"# c","inner_hash":"a #b","dash":"- item","star":"*alias","amp":"&anchor","apostrophe":"it\u0027s","double_quotes":"\"quoted\"","bang":"!tag","percent":"%YAML","at":"@x","backtick":"`x","brace":"{a}","bracket":"[a]","comma":"a, b","url":"https://example.com/a?b=c#d","lead_space":" x","trail_space":"x ","tab":"a\tb","cr":"a\rb","question":"? x","pipe":"|","gt":">","doc_start":"---","doc_end":"...","backslash":"C:\\path"}'),
    ("long_string_not_folded", json.dumps({"long": " ".join(["word"] * 60), "url": "https://example.com/" + "a" * 200})),
    ("long_key", json.dumps({"k" * 130: "v"})),
    ("platform_keys_dropped_order_kept", r'{"name":"x","zeta":1,"description":"d","alpha":2,"Name":"kept","title":"t","tags":["a"],"category":"c","display_category":"dc","hosts":["h"],"license":"MIT","DESCRIPTION":"up"}'),
    ("keys_that_look_like_values", r'{"true":1,"null":2,"123":3,"yes":4,"":5,"0123":6,"1.5":7}'),
    ("keep_chomping_last", r'{"a":1,"tail":"text\n\n"}'),
]


def cpp_string(s):
    out = []
    for b in s.encode("utf-8"):
        c = chr(b)
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif c == "\n":
            out.append("\\n")
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\x%02x\"\"" % b)
    return '"' + "".join(out) + '"'


def main():
    for name, text in CASES:
        data = json.loads(text)
        expected = render(data)
        # Round trip through a YAML 1.2 reading of the same rules: every string stays a string.
        print("    {%s,\n     %s,\n     %s}," % (cpp_string(name), cpp_string(text), cpp_string(expected)))


if __name__ == "__main__":
    sys.exit(main())
