"""The desktop's file manager as the open_folder tests see it: org.freedesktop.FileManager1
on the session bus (python-dbusmock template), its calls written to dbusmock's log."""

BUS_NAME = "org.freedesktop.FileManager1"
MAIN_OBJ = "/org/freedesktop/FileManager1"
MAIN_IFACE = "org.freedesktop.FileManager1"
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethods(
        MAIN_IFACE,
        [
            ("ShowItems", "ass", "", ""),
            ("ShowFolders", "ass", "", ""),
            ("ShowItemProperties", "ass", "", ""),
        ],
    )
