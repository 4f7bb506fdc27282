#!/usr/bin/python3
"""Reads the built lastwrite.exe back with pefile and checks what it tells Windows.

Usage: executable_headers.py --version X[.Y[.Z[.W]]] --description TEXT --copyright TEXT
                             --machine x86|AMD64 EXE

- the manifest: a UTF-8 ANSI code page, long paths, execution as the invoker,
  and Windows 7 to 11 as supported systems;
- the version resource: file and product versions, fixed and as text, equal to
  the project's, and the names and copyright line;
- the security flags: ASLR, with relocations to move by, and DEP; on x64,
  high-entropy ASLR;
- a console program for the machine named, x86 or AMD64.
"""

import argparse
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

OPTIONS = argparse.Namespace()

ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
# Windows' name of each processor: the PE machine and optional header (PE32 or PE32+).
MACHINES = {
    "x86": ("IMAGE_FILE_MACHINE_I386", pefile.OPTIONAL_HEADER_MAGIC_PE),
    "AMD64": ("IMAGE_FILE_MACHINE_AMD64", pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS),
}
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1


class Executable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(OPTIONS.exe)

    def manifest(self):
        """The manifest that Windows reads when it starts the process."""
        kinds = [e for e in self.pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == RT_MANIFEST]
        self.assertEqual(len(kinds), 1, "one manifest resource type")
        ids = [e for e in kinds[0].directory.entries if e.id == CREATEPROCESS_MANIFEST_RESOURCE_ID]
        self.assertEqual(len(ids), 1, "the manifest of a process, resource 1")
        languages = ids[0].directory.entries
        self.assertEqual(len(languages), 1)
        data = languages[0].data.struct
        return ET.fromstring(self.pe.get_data(data.OffsetToData, data.Size))

    def test_the_manifest_asks_for_utf8_long_paths_and_no_elevation(self):
        root = self.manifest()
        settings = root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings")
        self.assertIsNotNone(settings)
        self.assertEqual(settings.findtext(f"{SETTINGS_2019}activeCodePage"), "UTF-8")
        self.assertEqual(settings.findtext(f"{SETTINGS_2016}longPathAware"), "true")
        levels = root.findall(f".//{ASM_V3}requestedExecutionLevel")
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels], [("asInvoker", "false")])

    def test_the_manifest_names_windows_7_to_11(self):
        ids = {e.get("Id") for e in self.manifest().iter(f"{COMPATIBILITY}supportedOS")}
        self.assertEqual(ids, set(SUPPORTED_OS))

    def test_the_version_resource_carries_the_project_version(self):
        # Four fields, those that the version leaves out 0.
        fields = tuple(int(n) for n in OPTIONS.version.split(".")) + (0, 0, 0)
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        for ms, ls in [(fixed.FileVersionMS, fixed.FileVersionLS), (fixed.ProductVersionMS, fixed.ProductVersionLS)]:
            self.assertEqual((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), fields[:4])
        self.assertEqual(fixed.FileType, 1, "VFT_APP")

        tables = [t for info in self.pe.FileInfo[0] if info.name == "StringFileInfo" for t in info.StringTable]
        self.assertEqual(len(tables), 1)
        strings = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
        self.assertEqual(strings, {
            "FileDescription": OPTIONS.description,
            "FileVersion": OPTIONS.version,
            "InternalName": "lastwrite.exe",
            "LegalCopyright": OPTIONS.copyright,
            "OriginalFilename": "lastwrite.exe",
            "ProductName": "lastwrite",
            "ProductVersion": OPTIONS.version,
        })
        self.assertEqual(tables[0].LangID.decode().lower(), "040904b0")

    def test_aslr_and_dep_are_on(self):
        header = self.pe.OPTIONAL_HEADER
        self.assertTrue(header.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE)
        self.assertTrue(header.IMAGE_DLLCHARACTERISTICS_NX_COMPAT)
        # Without relocations the loader cannot move the image, whatever the flag says.
        self.assertFalse(self.pe.FILE_HEADER.IMAGE_FILE_RELOCS_STRIPPED)
        relocations = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        self.assertGreater(relocations.Size, 0)

    def test_a_console_program_for_its_machine(self):
        machine, optional_header = MACHINES[OPTIONS.machine]
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE[machine])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, optional_header)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"])

    def test_a_64_bit_program_has_high_entropy_aslr(self):
        if OPTIONS.machine != "AMD64":
            self.skipTest("a 32-bit program has no 64-bit address space to spread over")
        self.assertTrue(self.pe.OPTIONAL_HEADER.IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA)


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--version", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--copyright", required=True)
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES))
    parser.add_argument("exe")
    parser.parse_args(namespace=OPTIONS)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Executable)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)


if __name__ == "__main__":
    main()
