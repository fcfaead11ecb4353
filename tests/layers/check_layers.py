#!/usr/bin/env python3
"""Fails when a module includes a module that is not below it in the layering
that docs/architecture.md draws under "## Layers", so that the picture stays
true. A module is a folder under src/ (apps/ is the top layer); modules of
one layer do not include each other."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)


def layers_of(architecture):
    """Module name -> layer number (0 at the top), read from the text diagram."""
    text = architecture.read_text(encoding="utf-8")
    section = text.split("## Layers", 1)[1]
    diagram = section.split("```text", 1)[1].split("```", 1)[0]
    layers = {}
    depth = 0
    for line in diagram.splitlines():
        if not line.strip() or line.strip() == "↓":
            continue
        modules = re.split(r"\s{3,}", line.strip())[0]
        for module in modules.split("·"):
            layers[module.strip()] = depth
        depth += 1
    return layers


def sources_of(module):
    folder = ROOT / ("apps" if module == "apps" else f"src/{module}")
    return sorted(p for p in folder.rglob("*") if p.suffix in {".h", ".cpp"})


def violations(layers):
    found = []
    for folder in sorted((ROOT / "src").iterdir()):
        if folder.is_dir() and folder.name not in layers:
            found.append(f"src/{folder.name}/ is not drawn in the layering")
    for module, depth in layers.items():
        for source in sources_of(module):
            for included in INCLUDE.findall(source.read_text(encoding="utf-8")):
                if included == module or included not in layers:
                    continue
                if layers[included] <= depth:
                    found.append(f"{source.relative_to(ROOT)} includes {included}/, which is not below {module}")
    return found


def main():
    layers = layers_of(ROOT / "docs" / "architecture.md")
    found = violations(layers)
    for line in found:
        print(line)
    print(f"layering: {len(layers)} modules, {len(found)} includes out of place")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
