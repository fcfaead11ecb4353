'''A small udisks2 for the disk eject tests, as a python3-dbusmock template.

It knows one block device with a file system and answers the calls Vantrel
makes: ResolveDevice, the block's Drive, Filesystem.Unmount, the drive's
CanPowerOff and PowerOff, Loop.Delete; and the drive's SMART health. Each call is appended, one line
each, to the file `record`. Parameters (JSON):
  device        "/dev/sdb1"    the one device it knows
  drive         "/org/freedesktop/UDisks2/drives/disk" or "/" (a loop device)
  can_power_off true
  busy          text: Unmount fails with this error
  smart_failing true or false: the drive has Drive.Ata with SMART enabled
                and this SmartFailing; absent: no Drive.Ata
  record        path of the file of calls
'''

import dbus
from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2/Manager'
MAIN_IFACE = 'org.freedesktop.UDisks2.Manager'
SYSTEM_BUS = True

BLOCK_OBJ = '/org/freedesktop/UDisks2/block_devices/disk1'


def load(mock, parameters):
    device = parameters.get('device', '/dev/sdb1')
    drive = parameters.get('drive', '/')
    busy = parameters.get('busy', '')
    record = parameters['record']

    def note(text):
        with open(record, 'a', encoding='utf-8') as calls:
            calls.write(text + '\n')

    def resolve(_self, spec, _options):
        note('ResolveDevice ' + str(spec.get('path', '')))
        found = [dbus.ObjectPath(BLOCK_OBJ)] if spec.get('path') == device else []
        return dbus.Array(found, signature='o')

    def unmount(_self, _options):
        note('Unmount ' + BLOCK_OBJ)
        if busy:
            raise dbus.exceptions.DBusException(busy, name='org.freedesktop.UDisks2.Error.DeviceBusy')

    mock.AddMethods(MAIN_IFACE, [('ResolveDevice', 'a{sv}a{sv}', 'ao', resolve)])
    mock.AddObject(BLOCK_OBJ, 'org.freedesktop.UDisks2.Block', {'Drive': dbus.ObjectPath(drive)}, [])
    block = mockobject.objects[BLOCK_OBJ]
    block.AddMethods('org.freedesktop.UDisks2.Filesystem', [('Unmount', 'a{sv}', '', unmount)])
    if drive == '/':
        block.AddMethods('org.freedesktop.UDisks2.Loop',
                         [('Delete', 'a{sv}', '', lambda _self, _options: note('Loop.Delete ' + BLOCK_OBJ))])
    else:
        mock.AddObject(drive, 'org.freedesktop.UDisks2.Drive',
                       {'CanPowerOff': dbus.Boolean(parameters.get('can_power_off', True))},
                       [('PowerOff', 'a{sv}', '', lambda _self, _options: note('PowerOff ' + drive))])
        if 'smart_failing' in parameters:
            mockobject.objects[drive].AddProperties('org.freedesktop.UDisks2.Drive.Ata', {
                'SmartEnabled': dbus.Boolean(True),
                'SmartFailing': dbus.Boolean(parameters['smart_failing'])})
