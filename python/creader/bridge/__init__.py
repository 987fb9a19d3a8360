"""Links bridged onto Zenoh and MQTT, and remote devices read through such a bridge.

Importing this package imports neither engine: each is imported when a
bridge or a remote link first uses it (``pip install 'zentha-creader[bridge]'``).
"""

from ._bridge import Bridge
from ._engine import BridgeError, EngineMissing, MqttOptions, Tls, ZenohOptions
from ._keys import check_prefix, default_prefix
from ._remote import RemoteLink, is_remote, parse_remote

__all__ = ["Bridge", "BridgeError", "EngineMissing", "MqttOptions", "RemoteLink", "Tls", "ZenohOptions",
           "check_prefix", "default_prefix", "is_remote", "parse_remote"]
