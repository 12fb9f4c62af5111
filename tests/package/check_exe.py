#!/usr/bin/env python3
"""Reads quillane.exe's resources back and checks them against the product version.

  check_exe.py EXE VERSION          version resource, manifest, icon, windowless, imports
  check_exe.py --version EXE        prints the file version of the version resource

The resources are extracted with wrestool (icoutils) and parsed here.
"""
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
# MSWSOCK: the sockets' AcceptEx, used by the event loop on IOCP. ADVAPI32: the registry, where
# Group Policy writes the allowed origins; also the caller's process token. IPHLPAPI: the TCP table
# with owning processes, which names the caller of a card route.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "mswsock.dll", "advapi32.dll", "iphlpapi.dll"}
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def resource(exe, kind):
    return subprocess.run(["wrestool", "-x", "--raw", f"--type={kind}", exe],
                          check=True, capture_output=True).stdout


def fixed_version(info):
    """File and product version of VS_FIXEDFILEINFO, each as "a.b.c.d"."""
    at = info.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None, None
    ms, ls, pms, pls = struct.unpack_from("<IIII", info, at + 8)
    text = lambda high, low: f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"
    return text(ms, ls), text(pms, pls)


def strings(info):
    """The StringFileInfo pairs: each String block is wLength, wValueLength, wType, key, value."""
    pairs = {}
    text = info.decode("utf-16-le", errors="replace")
    for key in ("CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
                "OriginalFilename", "ProductName", "ProductVersion"):
        match = re.search(key + r"\x00+([^\x00]*)\x00", text)
        if match:
            pairs[key] = match.group(1)
    return pairs


def check_version(exe, version):
    info = resource(exe, 16)
    check(info, "no version resource")
    file_version, product_version = fixed_version(info)
    check(file_version == version + ".0", f"binary file version {file_version}, expected {version}.0")
    check(product_version == version + ".0", f"binary product version {product_version}")
    pairs = strings(info)
    check(pairs.get("FileVersion") == version, f"FileVersion {pairs.get('FileVersion')!r}")
    check(pairs.get("ProductVersion") == version, f"ProductVersion {pairs.get('ProductVersion')!r}")
    check(pairs.get("ProductName") == "quillane", f"ProductName {pairs.get('ProductName')!r}")
    check(pairs.get("OriginalFilename") == "quillane.exe", "OriginalFilename")
    check(bool(pairs.get("FileDescription")), "no FileDescription")
    check(pairs.get("LegalCopyright", "").startswith("Copyright"), "no copyright line")


def check_manifest(exe, version):
    data = resource(exe, 24)
    check(data, "no manifest")
    if not data:
        return
    manifest = ElementTree.fromstring(data)
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
          "c": "urn:schemas-microsoft-com:compatibility.v1"}
    identity = manifest.find("v1:assemblyIdentity", ns)
    check(identity is not None and identity.get("version") == version + ".0",
          "manifest identity version")
    level = manifest.find(".//v3:requestedExecutionLevel", ns)
    check(level is not None and level.get("level") == "asInvoker", "manifest: not asInvoker")
    supported = {e.get("Id").lower() for e in manifest.findall(".//c:supportedOS", ns)}
    check(WINDOWS_10_AND_11 in supported, f"manifest: no Windows 10/11 entry in {supported}")


def check_icon(exe):
    listing = subprocess.run(["wrestool", "-l", exe], check=True, capture_output=True, text=True).stdout
    check("type=group_icon" in listing, "no icon group")
    images = re.findall(r"\[type=icon ", listing)
    check(len(images) >= 4, f"{len(images)} icon images, expected one per size")


def check_windowless_and_self_contained(exe):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], check=True,
                          capture_output=True, text=True).stdout
    check(re.search(r"^Subsystem\s+00000002", dump, re.M), "not built for the graphical subsystem")
    dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
    check(dlls <= SYSTEM_DLLS, f"imports beyond the system's DLLs: {sorted(dlls - SYSTEM_DLLS)}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--version":
        print(fixed_version(resource(sys.argv[2], 16))[0])
        sys.exit(0)
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    exe, version = sys.argv[1:]
    check_version(exe, version)
    check_manifest(exe, version)
    check_icon(exe)
    check_windowless_and_self_contained(exe)
    if failures:
        sys.exit(f"{exe}: " + "; ".join(failures))
