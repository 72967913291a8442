# A stand-in desktop portal for python3-dbusmock (-t this file), for the
# tests of the folder chooser and of the page's "Elegir…": its FileChooser
# answers every OpenFile with the parameter "respuesta" (0 chosen, 1
# cancelled) and "uri", as the real one does: on the request object named
# after the caller and its token, after the call's reply. Each call's
# title, directory flag and starting folder are added to the file named by
# "registro".
import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/stand_in'
MAIN_IFACE = 'org.freedesktop.portal.StandIn'
SYSTEM_BUS = False
CHOOSER = 'org.freedesktop.portal.FileChooser'


class FileChooser(dbus.service.Object):
    # dbusmock looks up every object's methods in these first; ours are
    # plain dbus-python ones, found when they are empty.
    methods = {}
    interface = CHOOSER

    def __init__(self, bus, parameters):
        super().__init__(bus, '/org/freedesktop/portal/desktop')
        self.parameters = parameters

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        if interface == CHOOSER and name == 'version':
            return dbus.UInt32(3)
        raise dbus.exceptions.DBusException(
            'no such property', name='org.freedesktop.DBus.Error.UnknownProperty')

    @dbus.service.method(CHOOSER, in_signature='ssa{sv}', out_signature='o',
                         sender_keyword='sender')
    def OpenFile(self, parent, title, options, sender=None):
        handle = '/org/freedesktop/portal/desktop/request/%s/%s' % (
            sender[1:].replace('.', '_'), options['handle_token'])
        start = bytes(options.get('current_folder', [])).rstrip(b'\0').decode()
        with open(self.parameters['registro'], 'a') as f:
            f.write('%s|%s|%s\n' % (title, bool(options.get('directory')), start))
        response = self.parameters['respuesta']
        uri = self.parameters['uri']

        def answer():
            msg = dbus.lowlevel.SignalMessage(handle, 'org.freedesktop.portal.Request', 'Response')
            results = {'uris': dbus.Array([uri], signature='s')} if response == 0 else {}
            msg.append(dbus.UInt32(response), dbus.Dictionary(results, signature='sv'),
                       signature='ua{sv}')
            self.connection.send_message(msg)
            return False
        GLib.idle_add(answer)
        return handle


def load(mock, parameters):
    mock.file_chooser = FileChooser(mock.connection, parameters)
