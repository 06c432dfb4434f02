"""The generator's report: what each part read, made, substituted or left out."""
from __future__ import annotations


class Section:
    def __init__(self, title: str) -> None:
        self.title = title
        self.lines: list[str] = []

    def line(self, text: str) -> None:
        self.lines.append(text)

    def warn(self, text: str) -> None:
        """A gap, a stand-in or an omission: printed loudly."""
        self.lines.append(f"WARNING: {text}")


class Report:
    def __init__(self) -> None:
        self._sections: dict[str, Section] = {}

    def section(self, name: str) -> Section:
        return self._sections.setdefault(name, Section(name))

    def render_section(self, name: str) -> str:
        sec = self._sections[name]
        return "\n".join([f"== {sec.title} ==", *sec.lines, ""])

    def render(self) -> str:
        return "\n".join(self.render_section(n) for n in self._sections)
