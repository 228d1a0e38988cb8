"""The README's quick starts run as written: a user pastes them, so they must not rot. It opens with
the two commands and what the module is; its contents list names every section, in order, and
each link finds its heading."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)


def test_readme_has_quick_starts():
    assert BLOCKS


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_quick_start_runs(code, capsys):
    exec(compile(code, str(README), "exec"), {"__name__": "__readme__"})


def headings():
    """The (level, text) of every "##" and "###" heading outside the code blocks."""
    text = re.sub(r"^```.*?^```", "", README.read_text(), flags=re.S | re.M)
    return [(len(m[1]), m[2]) for m in re.finditer(r"^(##|###) (.+)$", text, flags=re.M)]


def anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation but - and _ dropped,
    spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


def test_contents_lists_every_section_in_order():
    contents = re.findall(r"^( *)- \[(.+?)\]\(#(.+?)\)$", README.read_text().split("\n## ", 1)[0], flags=re.M)
    assert [(2 + len(indent) // 2, text) for indent, text, _ in contents] == headings()
    assert [link for _, _, link in contents] == [anchor(text) for _, text in headings()]
    assert len({link for _, _, link in contents}) == len(contents)  # no two sections share an anchor


def test_opens_with_the_two_commands_then_what_the_module_is():
    head = README.read_text().split("\n\n", 3)
    assert head[:2] == ["# tarnwick", "```\nmake demo\nmake test\n```"]
    assert head[2].startswith("`_tarnwick` is a compiled CPython extension module")


def test_links_in_the_text_find_their_headings():
    text = re.sub(r"^```.*?^```", "", README.read_text().split("\n## ", 1)[1], flags=re.S | re.M)
    links = set(re.findall(r"\]\(#([^)]+)\)", text))
    assert links and links <= {anchor(heading) for _, heading in headings()}


@pytest.mark.parametrize("heading, link", [
    ("Each runner's rules", "each-runners-rules"),
    ("Renko bricks: at most 10,000 in one push", "renko-bricks-at-most-10000-in-one-push"),
    ("A `PortfolioSession` runs nothing until sealed", "a-portfoliosession-runs-nothing-until-sealed"),
    ("Timestamps are int64 nanoseconds since the epoch (UTC)", "timestamps-are-int64-nanoseconds-since-the-epoch-utc"),
])
def test_anchor(heading, link):
    assert anchor(heading) == link
