'use strict';
// Loads macos_web_auth_session.node from beside this file (the packaged layout) and nothing
// else: a path taken from the environment would let whoever sets the host's environment run
// native code inside it. Tests load the built addon directly.
const path = require('node:path');

const addon = require(path.join(__dirname, 'macos_web_auth_session.node'));

module.exports = { start: addon.start, cancel: addon.cancel };
