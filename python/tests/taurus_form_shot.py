"""Opens a Taurus form on a ZorlineDS device (as ``taurus form`` does), waits until every value is
shown, saves a screenshot and prints what each row shows: ``taurus_form_shot.py DEVICE PNG
ATTRIBUTE...``; exit status 1 when the values did not show within the time."""
from __future__ import annotations

import sys
from typing import List

from taurus.external.qt import Qt
from taurus.qt.qtgui.application import TaurusApplication
from taurus.qt.qtgui.display import TaurusLed
from taurus.qt.qtgui.panel import TaurusForm

#: Milliseconds the values may take to show on a loaded machine.
SHOW_MS = 30000


def _text(widget: Qt.QWidget) -> str:
    """What a read widget shows: a label's text, a LED's value (the state)."""
    if widget is None:
        return ""
    if hasattr(widget, "text"):
        return widget.text()
    led = widget if hasattr(widget, "getDisplayValue") else widget.findChild(TaurusLed)
    return led.getDisplayValue() if led is not None else ""


def shown(form: TaurusForm) -> List[str]:
    """What each row of the form shows: its label, read value and unit."""
    rows = []
    for item in form.getItems():
        read = item.readWidget()
        unit = item.unitsWidget()
        rows.append(" | ".join([item.labelWidget().text(), _text(read),
                                unit.text() if unit and hasattr(unit, "text") else ""]))
    return rows


def main(device: str, png: str, attributes: List[str]) -> int:
    app = TaurusApplication(cmd_line_parser=None, app_name="zorline-form-shot")
    form = TaurusForm()
    form.setModel([f"{device}/{name}" for name in attributes])
    form.resize(640, 60 + 40 * len(attributes))
    form.show()
    result = {"status": 1}

    def check() -> None:
        rows = shown(form)
        if len(rows) == len(attributes) and all(r.split(" | ")[1] not in ("", "-----") for r in rows):
            app.processEvents()
            form.grab().save(png)
            print("\n".join(rows), flush=True)
            result["status"] = 0
            app.quit()

    timer = Qt.QTimer()
    timer.timeout.connect(check)
    timer.start(200)
    Qt.QTimer.singleShot(SHOW_MS, app.quit)
    app.exec_()
    if result["status"]:
        print("not shown in time:", *shown(form), sep="\n", file=sys.stderr)
    return result["status"]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
