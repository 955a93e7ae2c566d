// Main view. Stand-in until the channel, settings and daily-picks pages land:
// it only switches to the main view's frame.
'use strict';

const AppView = {
  async init() {},

  enter() {
    $('appTitle').textContent = field(APP, 'soft_name') || '塔沃图片下载器';
    $('startView').hidden = true;
    $('appView').hidden = false;
  },
};
