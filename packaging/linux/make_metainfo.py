#!/usr/bin/env python3
"""Writes the AppStream metainfo of the Linux package (what software centres
show: name, summary, description, licence, the desktop entry, the project's
address), its releases taken from the Debian changelog, newest first: each
entry's version, date and bullet points.

usage: make_metainfo.py <changelog> <out.xml>
"""
import email.utils
import re
import sys
from xml.sax.saxutils import escape

HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<component type="desktop-application">
  <id>fr.tavik.solvane</id>
  <metadata_license>FSFAP</metadata_license>
  <project_license>LicenseRef-proprietary</project_license>
  <name>Solvane</name>
  <summary>Manage your anime collection</summary>
  <summary xml:lang="fr">Gérez votre collection d'anime</summary>
  <description>
    <p>
      The desktop client of the Solvane anime-collection service: the service's web application in a
      window of its own, with its public files built in.
    </p>
    <p>
      It keeps itself up to date with releases signed by the service, and takes the files dragged onto
      its window from other applications.
    </p>
  </description>
  <launchable type="desktop-id">fr.tavik.solvane.desktop</launchable>
  <url type="homepage">https://solvane.tavik.fr</url>
  <developer_name>tavik</developer_name>
  <categories>
    <category>AudioVideo</category>
    <category>Video</category>
  </categories>
  <content_rating type="oars-1.1"/>
  <provides>
    <binary>solvane</binary>
  </provides>
  <releases>
"""
TAIL = """  </releases>
</component>
"""


def releases(changelog):
    """(version, ISO date, [items]) of each entry, as written."""
    out = []
    for entry in re.split(r"\n(?=\S)", changelog.strip()):
        head = re.match(r"\S+ \(([^)]+)\)", entry)
        signed = re.search(r"^ -- .*?>  (.+)$", entry, re.M)
        if not head or not signed:
            sys.exit("make_metainfo: a changelog entry without a version or a signature line")
        date = email.utils.parsedate_to_datetime(signed.group(1)).date().isoformat()
        items = [" ".join(item.split()) for item in re.findall(r"^  \* (.+?)(?=^  \*|^ -- )", entry, re.M | re.S)]
        out.append((head.group(1), date, items))
    return out


def main():
    changelog, target = sys.argv[1:]
    with open(changelog, encoding="utf-8") as f:
        text = HEAD
        for version, date, items in releases(f.read()):
            text += f'    <release version="{escape(version)}" date="{date}">\n      <description>\n'
            text += "".join(f"        <p>{escape(item)}</p>\n" for item in items)
            text += "      </description>\n    </release>\n"
    with open(target, "w", encoding="utf-8") as f:
        f.write(text + TAIL)


if __name__ == "__main__":
    main()
