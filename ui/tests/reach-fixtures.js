// What the native side answers about the phone reaching the service, shared
// by the control's and the view's tests.
export const FOLDER = '/home/ana/Backup';
export const RUNNING = { folder: FOLDER, running: true, lan_ip: '192.168.1.20' };
export const WIFI = { address: '192.168.1.20', interface: 'wlan0', kind: 'wifi' };
export const WIRED = { address: '10.0.0.9', interface: 'enp3s0', kind: 'ethernet' };
export const DOCKER = { address: '172.17.0.1', interface: 'docker0', kind: 'bridge' };
export const CLEAR = {
  interface: 'wlan0',
  firewalld: null,
  zone: '',
  ufw_enabled: false,
  ufw_command: 'sudo ufw allow 5100/tcp',
};
export const connectivity = (lanIp, addresses, firewall = CLEAR) => ({ lan_ip: lanIp, addresses, firewall });
export const stats = () => ({ bytes_uploaded: 0, bytes_downloaded: 0 });
