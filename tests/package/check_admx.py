#!/usr/bin/env python3
"""Checks the Group Policy template against itself and against the service.

  check_admx.py SOURCE_ROOT

Both files must be well-formed XML; every string and presentation the ADMX names must be in the
ADML, every element must have its presentation control; and the registry key and value name the
policy writes must be the ones quillane.exe reads (src/service/allowed_origins_windows.cpp).
"""
import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def main(root):
    admx = ElementTree.parse(root / "packaging/windows/quillane.admx").getroot()
    adml = ElementTree.parse(root / "packaging/windows/en-US/quillane.adml").getroot()
    strings = {s.get("id") for s in adml.iterfind(".//p:stringTable/p:string", NS)}
    presentations = {p.get("id"): p for p in adml.iterfind(".//p:presentationTable/p:presentation", NS)}

    admx_text = (root / "packaging/windows/quillane.admx").read_text(encoding="utf-8")
    for kind, name in re.findall(r"\$\((string|presentation)\.([^)]+)\)", admx_text):
        check(name in (strings if kind == "string" else presentations), f"the ADML lacks {kind} {name}")

    policies = admx.findall(".//p:policies/p:policy", NS)
    check(len(policies) == 1, f"one policy expected, found {len(policies)}")
    policy = policies[0]
    lists = policy.findall("p:elements/p:multiText", NS)
    check(len(lists) == 1, "the policy holds one multi-string element")
    element = lists[0]
    presentation = presentations.get(re.sub(r"^\$\(presentation\.(.*)\)$", r"\1", policy.get("presentation")))
    refs = [box.get("refId") for box in presentation.iterfind("p:multiTextBox", NS)] if presentation is not None else []
    check(refs == [element.get("id")], f"the presentation shows {refs}, not {element.get('id')}")
    check(policy.get("class") == "Machine", "a machine policy (HKLM)")

    service = (root / "src/service/allowed_origins_windows.cpp").read_text(encoding="utf-8")
    key = re.search(r'policyKey = L"([^"]*)"', service).group(1).replace("\\\\", "\\")
    value = re.search(r'policyValue = L"([^"]*)"', service).group(1)
    check("HKEY_LOCAL_MACHINE" in service, "the service reads HKLM")
    check(policy.get("key") == key, f"the ADMX writes key {policy.get('key')}, the service reads {key}")
    check(element.get("valueName") == value,
          f"the ADMX writes value {element.get('valueName')}, the service reads {value}")
    check("RRF_RT_REG_MULTI_SZ" in service, "the service reads a multi-string, as multiText writes")


if __name__ == "__main__":
    try:
        main(Path(sys.argv[1]))
    except (ElementTree.ParseError, OSError, AttributeError) as error:
        failures.append(f"{type(error).__name__}: {error}")
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)
