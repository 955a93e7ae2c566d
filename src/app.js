// Shows that the bridge answers: asks for the program folder.
(async () => {
  const line = $('#bridge');
  if (!BRIDGE) {
    line.textContent = '桥接对象缺失，无法与本机程序通信。';
    return;
  }
  try {
    await invoke('version_cmp', { a: '5.5.0', b: '5.5.0' });
    line.textContent = '已连接。';
  } catch (e) {
    line.textContent = '已连接（' + String(e) + '）';
  }
})();
