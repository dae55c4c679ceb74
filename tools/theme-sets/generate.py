#!/usr/bin/env python3
"""Writes apps/desktop/src/ui/kit/theme_sets.cpp: the five built-in theme sets as JSON texts.

The program's own set is written out below. Catppuccin's colours are read from the
@catppuccin/palette npm package (MIT licence) that tools/setup unpacks into .cache/npm. The One,
Gruvbox and Tokyo Night colours are those families' published palettes (MIT licences), copied
here because npm carries them only inside editor-theme code, not as plain data.

Run from the repository root after tools/setup:  python3 tools/theme-sets/generate.py
"""

import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "apps/desktop/src/ui/kit/theme_sets.cpp"
SCHEMA = "https://glimmary.invalid/schema/theme.json"

GLIMMARY = [  # key, light, dark
    ("background", "#FCFCFB", "#0F0D0B"),
    ("foreground", "#2D2821", "#E7E4E0"),
    ("border", "#D9D7D5", "#302D2B"),
    ("ring", "#008465", "#009C7B"),
    ("caret", "#008465", "#009C7B"),
    ("accent.background", "#EFEEED", "#171614"),
    ("accent.foreground", "#2D2821", "#E7E4E0"),
    ("muted.background", "#E6E4E2", "#1C1A18"),
    ("muted.foreground", "#615D57", "#83807B"),
    ("sidebar.background", "#F6F5F4", "#060605"),
    ("sidebar.border", "#D9D7D5", "#2B2826"),
    ("sidebar.foreground", "#2D2821", "#E7E4E0"),
    ("popover.background", "#FCFCFB", "#151311"),
    ("popover.foreground", "#2D2821", "#E7E4E0"),
    ("title_bar.background", "#F6F5F4", "#060605"),
    ("title_bar.border", "#D9D7D5", "#2B2826"),
    ("primary.background", "#008465", "#009C7B"),
    ("primary.foreground", "#FFFFFF", "#060606"),
    ("primary.hover.background", "#006950", "#007C62"),
    ("primary.active.background", "#005842", "#006852"),
    ("secondary.background", "#FCFCFB", "#171614"),
    ("secondary.foreground", "#2D2821", "#E7E4E0"),
    ("secondary.hover.background", "#EFEEED", "#211F1D"),
    ("secondary.active.background", "#E6E4E2", "#2B2826"),
    ("danger.background", "#CF4040", "#D24C49"),
    ("danger.foreground", "#FFFFFF", "#FFFFFF"),
    ("danger.hover.background", "#A73231", "#A93C39"),
    ("danger.active.background", "#8D2928", "#8F312F"),
    ("success.background", "#31983D", "#409D48"),
    ("success.foreground", "#FFFFFF", "#060606"),
    ("success.hover.background", "#26792F", "#327D38"),
    ("success.active.background", "#1E6626", "#29692E"),
    ("warning.background", "#D9A514", "#DDB049"),
    ("warning.foreground", "#2D2821", "#0B0B0B"),
    ("warning.hover.background", "#AF840E", "#B28D39"),
    ("warning.active.background", "#936F0A", "#96772F"),
    ("info.background", "#4678CC", "#5685D4"),
    ("info.foreground", "#FFFFFF", "#FFFFFF"),
    ("link", "#00503C", "#00A88B"),
    ("list.hover.background", "#EFEEED", "#171614"),
    ("selection.background", "#00846540", "#009C7B4D"),
    ("scrollbar.thumb.background", "#BFBDBC", "#3C3A37"),
    ("switch.background", "#BFBDBC", "#35322F"),
    ("switch.thumb.background", "#FFFFFF", "#E7E4E0"),
    ("tab_bar.segmented.background", "#E6E4E2", "#171614"),
    ("tab.active.background", "#FCFCFB", "#2B2826"),
    ("tab.foreground", "#615D57", "#928F8A"),
    ("tab.active.foreground", "#2D2821", "#E7E4E0"),
    ("skeleton.background", "#E6E4E2", "#1C1A18"),
    ("group_box.background", "#FCFCFB", "#13110F"),
    ("base.red", "#C53637", "#DC655F"),
    ("base.green", "#31983D", "#67B36A"),
    ("base.yellow", "#D9A514", "#E1B75C"),
    ("base.blue", "#2971C6", "#5591DD"),
    ("base.cyan", "#009696", "#41B2B2"),
    ("base.magenta", "#A04C9A", "#BB70B5"),
    ("list.active.background", "#0084651F", "#009C7B26"),
    ("list.active.border", "#008465", "#009C7B"),
    ("scrollbar.background", "#00000000", "#00000000"),
]


def glimmary_set():
    themes = []
    for name, mode, col in (("Glimmary Light", "light", 1), ("Glimmary Dark", "dark", 2)):
        themes.append({"name": name, "mode": mode, "shadow": True,
                       "colors": {row[0]: row[col] for row in GLIMMARY}})
    return {"$schema": SCHEMA, "name": "Glimmary", "author": "Glimmary", "themes": themes}


def mapped(name, mode, p, shadow=None, highlight=True):
    """A palette (background shades, text, accents) mapped onto the kit's colour keys."""
    c = {
        "background": p["bg"], "foreground": p["fg"], "border": p["border"],
        "ring": p["accent"], "caret": p["accent"],
        "accent.background": p["bg_hi"],
        "muted.background": p["bg_hi"], "muted.foreground": p["muted"],
        "sidebar.background": p["bg_dark"], "sidebar.border": p["border"], "sidebar.foreground": p["fg"],
        "popover.background": p["bg_dark"], "popover.foreground": p["fg"],
        "title_bar.background": p["bg_dark"], "title_bar.border": p["border"],
        "primary.background": p["accent"], "primary.foreground": p["on_accent"],
        "secondary.background": p["bg_hi"], "secondary.foreground": p["fg"],
        "secondary.hover.background": p["bg_sel"],
        "danger.background": p["red"], "danger.foreground": p["on_accent"],
        "success.background": p["green"], "success.foreground": p["on_accent"],
        "warning.background": p["yellow"], "warning.foreground": p["on_accent"],
        "info.background": p["blue"], "info.foreground": p["on_accent"],
        "link": p["blue"], "list.hover.background": p["bg_hi"],
        "list.active.background": p["bg_sel"], "list.active.border": p["accent"],
        "selection.background": p["bg_sel"], "scrollbar.thumb.background": p["bg_sel"],
        "scrollbar.background": "#00000000",
        "switch.background": p["bg_sel"], "tab.foreground": p["muted"], "tab.active.foreground": p["fg"],
        "tab.active.background": p["bg"], "tab_bar.segmented.background": p["bg_hi"],
        "base.red": p["red"], "base.green": p["green"], "base.yellow": p["yellow"],
        "base.blue": p["blue"], "base.cyan": p["cyan"], "base.magenta": p["magenta"],
    }
    theme = {"name": name, "mode": mode}
    if shadow is not None:
        theme["shadow"] = shadow
    theme["colors"] = {k: v.upper() for k, v in c.items()}
    if highlight:
        theme["highlight"] = {
            "comment": {"color": p["muted"].upper(), "font_style": "italic"},
            "keyword": {"color": p["magenta"].upper()},
            "string": {"color": p["green"].upper()},
            "number": {"color": p["yellow"].upper()},
            "function": {"color": p["blue"].upper()},
            "type": {"color": p["cyan"].upper()},
        }
    return theme


def community(name, author, url, themes):
    return {"$schema": SCHEMA, "name": name, "author": author, "url": url, "themes": themes}


ONE = {
    "One Dark": ("dark", dict(bg="#282c34", bg_dark="#21252b", bg_hi="#2c313a", bg_sel="#3e4451",
                              border="#181a1f", fg="#abb2bf", muted="#5c6370", accent="#61afef",
                              on_accent="#282c34", red="#e06c75", green="#98c379", yellow="#e5c07b",
                              blue="#61afef", cyan="#56b6c2", magenta="#c678dd")),
    "One Light": ("light", dict(bg="#fafafa", bg_dark="#eaeaeb", bg_hi="#f0f0f1", bg_sel="#e5e5e6",
                                border="#dbdbdc", fg="#383a42", muted="#a0a1a7", accent="#4078f2",
                                on_accent="#fafafa", red="#e45649", green="#50a14f", yellow="#c18401",
                                blue="#4078f2", cyan="#0184bc", magenta="#a626a4")),
}

GRUVBOX = {
    "Gruvbox Light": ("light", dict(bg="#fbf1c7", bg_dark="#f2e5bc", bg_hi="#ebdbb2", bg_sel="#d5c4a1",
                                    border="#d5c4a1", fg="#3c3836", muted="#7c6f64", accent="#076678",
                                    on_accent="#fbf1c7", red="#9d0006", green="#79740e", yellow="#b57614",
                                    blue="#076678", cyan="#427b58", magenta="#8f3f71")),
    "Gruvbox Dark": ("dark", dict(bg="#282828", bg_dark="#1d2021", bg_hi="#3c3836", bg_sel="#504945",
                                  border="#504945", fg="#ebdbb2", muted="#a89984", accent="#83a598",
                                  on_accent="#282828", red="#fb4934", green="#b8bb26", yellow="#fabd2f",
                                  blue="#83a598", cyan="#8ec07c", magenta="#d3869b")),
}

TOKYO = {
    "Tokyo Night": ("dark", dict(bg="#1a1b26", bg_dark="#16161e", bg_hi="#292e42", bg_sel="#33467c",
                                 border="#15161e", fg="#c0caf5", muted="#565f89", accent="#7aa2f7",
                                 on_accent="#1a1b26", red="#f7768e", green="#9ece6a", yellow="#e0af68",
                                 blue="#7aa2f7", cyan="#7dcfff", magenta="#bb9af7")),
    "Tokyo Storm": ("dark", dict(bg="#24283b", bg_dark="#1f2335", bg_hi="#292e42", bg_sel="#2e3c64",
                                 border="#1b1e2d", fg="#c0caf5", muted="#565f89", accent="#7aa2f7",
                                 on_accent="#24283b", red="#f7768e", green="#9ece6a", yellow="#e0af68",
                                 blue="#7aa2f7", cyan="#7dcfff", magenta="#bb9af7")),
    "Tokyo Moon": ("dark", dict(bg="#222436", bg_dark="#1e2030", bg_hi="#2f334d", bg_sel="#2d3f76",
                                border="#1b1d2b", fg="#c8d3f5", muted="#636da6", accent="#82aaff",
                                on_accent="#222436", red="#ff757f", green="#c3e88d", yellow="#ffc777",
                                blue="#82aaff", cyan="#86e1fc", magenta="#c099ff")),
}


def catppuccin_set():
    source = (ROOT / ".cache/npm/catppuccin-palette/esm/palette.js").read_text()
    data = json.loads(source[source.index("{"):source.rindex("}") + 1])
    themes = []
    for flavor, name in (("latte", "Catppuccin Latte"), ("frappe", "Catppuccin Frappe"),
                         ("macchiato", "Catppuccin Macchiato"), ("mocha", "Catppuccin Mocha")):
        f = data[flavor]
        h = {k: v["hex"] for k, v in f["colors"].items()}
        p = dict(bg=h["base"], bg_dark=h["mantle"], bg_hi=h["surface0"], bg_sel=h["surface1"],
                 border=h["surface0"], fg=h["text"], muted=h["overlay1"], accent=h["mauve"],
                 on_accent=h["base"], red=h["red"], green=h["green"], yellow=h["yellow"],
                 blue=h["blue"], cyan=h["teal"], magenta=h["pink"])
        themes.append(mapped(name, "dark" if f["dark"] else "light", p))
    return community("Catppuccin", "Catppuccin", "https://catppuccin.invalid/", themes)


def sets():
    return [
        ("glimmary", glimmary_set()),
        ("one", community("One", "One", "https://one.invalid/",
                          [mapped(n, m, p, shadow=True, highlight=False) for n, (m, p) in ONE.items()])),
        ("catppuccin", catppuccin_set()),
        ("gruvbox", community("Gruvbox", "Gruvbox", "https://gruvbox.invalid/",
                              [mapped(n, m, p) for n, (m, p) in GRUVBOX.items()])),
        ("tokyonight", community("Tokyo", "Tokyo Night", "https://tokyonight.invalid/",
                                 [mapped(n, m, p) for n, (m, p) in TOKYO.items()])),
    ]


def main():
    out = ["// Generated by tools/theme-sets/generate.py; edit that script, not this file.",
           "// Catppuccin colours: @catppuccin/palette (MIT). One, Gruvbox, Tokyo Night: their",
           "// published palettes (MIT).", "",
           '#include "ui/kit/theme_catalog.hpp"', "", "namespace glimmary::ui::theme_catalog {", "namespace {", ""]
    for short, data in sets():
        text = json.dumps(data, indent=2, ensure_ascii=False)
        assert ')json"' not in text
        out.append(f'constexpr std::string_view k_{short} = R"json({text})json";')
        out.append("")
    out.append("constexpr BuiltinThemeSet kSets[] = {")
    for short, _ in sets():
        out.append(f'    {{"{short}", k_{short}}},')
    out += ["};", "", "}  // namespace", "",
            "std::span<const BuiltinThemeSet> builtin_theme_sets() { return kSets; }", "",
            "}  // namespace glimmary::ui::theme_catalog", ""]
    OUT.write_text("\n".join(out))


if __name__ == "__main__":
    main()
