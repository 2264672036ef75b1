"""Exports pictures through LibreOffice's own import, as a reference renderer.

    lo_export.py PIPE SIZE OUTDIR FILE...

Connects over UNO to a LibreOffice started with --accept on the named pipe,
opens each EMF or WMF in Draw (hidden), takes the one graphic shape the
import makes and writes it with the graphic export filter as a SIZE x SIZE
PNG named OUTDIR/<file name>.png. Exporting the shape rather than the page
keeps LibreOffice from placing the picture on a paper page and rescaling it.
Prints "FAILED <name>" for a file that opens without a shape or fails to
export, and keeps going. Needs python3-uno, so it runs under the system
python3.
"""

import os
import sys

import uno
from com.sun.star.beans import PropertyValue


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def connect(pipe):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    return resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)


def export(ctx, desktop, size, source, target):
    url = uno.systemPathToFileUrl(os.path.abspath(source))
    doc = desktop.loadComponentFromURL(url, "_blank", 0, (prop("Hidden", True),))
    if doc is None:
        return False
    try:
        page = doc.DrawPages.getByIndex(0)
        if page.getCount() < 1:
            return False
        shape = page.getByIndex(0)
        exporter = ctx.ServiceManager.createInstanceWithContext("com.sun.star.drawing.GraphicExportFilter", ctx)
        exporter.setSourceDocument(shape)
        pixels = uno.Any("[]com.sun.star.beans.PropertyValue", (prop("PixelWidth", size), prop("PixelHeight", size)))
        exporter.filter((prop("URL", uno.systemPathToFileUrl(os.path.abspath(target))),
                         prop("MediaType", "image/png"), prop("FilterData", pixels)))
        return os.path.exists(target)
    finally:
        doc.close(True)


def main():
    pipe, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    ctx = connect(pipe)
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    for source in sys.argv[4:]:
        name = os.path.basename(source)
        try:
            ok = export(ctx, desktop, size, source, os.path.join(out, name + ".png"))
        except Exception:  # a file the import refuses is a result, not an error of this tool
            ok = False
        if not ok:
            print("FAILED " + name, flush=True)


if __name__ == "__main__":
    main()
