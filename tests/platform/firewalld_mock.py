'''A small firewalld for the firewall tests, as a python3-dbusmock template.

It answers the calls Vantrel makes: the zone of an interface, the default
zone, a zone's ports and services, a service's ports, and adding a port to a
zone now (runtime) and in the permanent configuration. Parameters (JSON):
  interfaces    {"eth0": "home"}            zones of interfaces (others: none)
  default_zone  "public"
  zones         {"public": {"ports": [["22", "tcp"]], "services": ["ssh"]}}
  services      {"ssh": [["22", "tcp"]]}
  refuse        text: every addPort fails with this error (polkit refusing)
'''

import dbus

BUS_NAME = 'org.fedoraproject.FirewallD1'
MAIN_OBJ = '/org/fedoraproject/FirewallD1'
MAIN_IFACE = 'org.fedoraproject.FirewallD1'
SYSTEM_BUS = True

ZONE_IFACE = 'org.fedoraproject.FirewallD1.zone'
CONFIG_OBJ = '/org/fedoraproject/FirewallD1/config'
CONFIG_IFACE = 'org.fedoraproject.FirewallD1.config'
CONFIG_ZONE_IFACE = 'org.fedoraproject.FirewallD1.config.zone'


def load(mock, parameters):
    interfaces = parameters.get('interfaces', {})
    default_zone = parameters.get('default_zone', 'public')
    zones = parameters.get('zones', {'public': {'ports': [], 'services': ['ssh']}})
    services = parameters.get('services', {'ssh': [['22', 'tcp']]})
    refuse = parameters.get('refuse', '')
    runtime = {name: [list(p) for p in zone.get('ports', [])] for name, zone in zones.items()}
    permanent = {name: [list(p) for p in zone.get('ports', [])] for name, zone in zones.items()}

    def fail(text):
        raise dbus.exceptions.DBusException(text, name='org.fedoraproject.FirewallD1.Exception')

    def known_zone(zone):
        if zone not in zones:
            fail('INVALID_ZONE: ' + zone)
        return zone

    def add_port(ports, port, protocol):
        if refuse:
            raise dbus.exceptions.DBusException(refuse, name='org.freedesktop.DBus.Error.AccessDenied')
        if [port, protocol] in ports:
            fail(f'ALREADY_ENABLED: {port}:{protocol}')
        ports.append([port, protocol])

    def add_runtime_port(_self, zone, port, protocol, _timeout):
        add_port(runtime[known_zone(zone)], port, protocol)
        return zone

    mock.AddMethods(MAIN_IFACE, [
        ('getDefaultZone', '', 's', lambda _self: default_zone),
        ('getServiceSettings2', 's', 'a{sv}',
         lambda _self, name: {'ports': dbus.Array([dbus.Struct(p, signature='ss') for p in services[name]],
                                                  signature='(ss)')}
         if name in services else fail('INVALID_SERVICE: ' + name)),
    ])
    mock.AddMethods(ZONE_IFACE, [
        ('getZoneOfInterface', 's', 's', lambda _self, name: interfaces.get(name, '')),
        ('getPorts', 's', 'aas', lambda _self, zone: dbus.Array(runtime[known_zone(zone)], signature='as')),
        ('getServices', 's', 'as', lambda _self, zone: dbus.Array(zones[known_zone(zone)].get('services', []),
                                                                signature='s')),
        ('addPort', 'sssi', 's', add_runtime_port),
    ])

    paths = {}
    for index, name in enumerate(zones):
        path = f'{CONFIG_OBJ}/zone/{index}'
        paths[name] = path

        def add_permanent_port(_self, port, protocol, zone=name):
            add_port(permanent[zone], port, protocol)

        def permanent_ports(_self, zone=name):
            return dbus.Array([dbus.Struct(p, signature='ss') for p in permanent[zone]], signature='(ss)')

        mock.AddObject(path, CONFIG_ZONE_IFACE, {}, [
            ('addPort', 'ss', '', add_permanent_port),
            ('getPorts', '', 'a(ss)', permanent_ports),
        ])
    mock.AddObject(CONFIG_OBJ, CONFIG_IFACE, {}, [
        ('getZoneByName', 's', 'o', lambda _self, zone: dbus.ObjectPath(paths[known_zone(zone)])),
    ])
