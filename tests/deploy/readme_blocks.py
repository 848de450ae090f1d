"""The commands of the README's "Using it from CI" section, as written there.

Every fenced code block of that section is preceded by a marker line
`<!-- recipe: NAME -->` that names it; the tests run each block by its name,
exactly as the README shows it. A block without a marker, a marker without a
block, a name given twice or a name no test runs is an error, so the section
cannot gain a command that no test runs.
"""
import os
import re
import textwrap

SECTION = "Using it from CI"

# Which test runs which block.
RUN_BY = {
    "upload": "deploy.ci_recipes",
    "download": "deploy.ci_recipes",
    "github": "deploy.ci_recipes",
    "wait-for-upload": "deploy.ci_recipes",
    "exists": "deploy.ci_recipes",
    "podman": "deploy.container",
    "docker": "deploy.container",
}

MARKER = re.compile(r"^<!-- recipe: ([a-z0-9-]+) -->$")
FENCE = re.compile(r"^```")


class ReadmeError(Exception):
    pass


def section_lines(readme_path):
    lines = open(readme_path, encoding="utf-8").read().splitlines()
    heading = "## " + SECTION
    starts = [i for i, line in enumerate(lines) if line.rstrip() == heading]
    if len(starts) != 1:
        raise ReadmeError(f'{readme_path} has {len(starts)} headings "{heading}", not one')
    start = starts[0] + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def blocks(readme_path):
    """{name: code} for every block of the section, in order (the
    indentation of a block inside a list item taken off)."""
    found = {}
    pending = None  # the name of a marker waiting for its block
    lines = section_lines(readme_path)
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        marker = MARKER.match(line)
        if marker:
            if pending:
                raise ReadmeError(f"marker {pending!r} is not followed by a code block")
            pending = marker.group(1)
        elif FENCE.match(line):
            end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), None)
            if end is None:
                raise ReadmeError(f"a code block of the section never closes (line {i + 1})")
            if not pending:
                raise ReadmeError(f"a code block without a recipe marker: {lines[i + 1]!r}")
            if pending in found:
                raise ReadmeError(f"two blocks are named {pending!r}")
            if pending not in RUN_BY:
                raise ReadmeError(f"no test runs the block {pending!r}: add it to RUN_BY")
            found[pending] = textwrap.dedent("\n".join(lines[i + 1:end]) + "\n")
            pending = None
            i = end
        elif line and pending:
            raise ReadmeError(f"marker {pending!r} is not followed by a code block")
        i += 1
    if pending:
        raise ReadmeError(f"marker {pending!r} is not followed by a code block")
    missing = sorted(set(RUN_BY) - set(found))
    if missing:
        raise ReadmeError(f"the section has no block named {missing}")
    return found


def blocks_run_by(readme_path, test):
    return {name: code for name, code in blocks(readme_path).items() if RUN_BY[name] == test}


def substitute(code, old, new):
    """code with the one occurrence of old replaced: a README edit that
    drops or repeats the text fails here instead of running unchanged."""
    if code.count(old) != 1:
        raise ReadmeError(f"expected {old!r} once in:\n{code}")
    return code.replace(old, new)


def readme_path(source_dir):
    return os.path.join(source_dir, "README.md")
