'use strict';
// Loads macos_web_auth_session.node from beside this file (the packaged layout) and nothing
// else: a path taken from the environment would let whoever sets the host's environment run
// native code inside it. Tests load the built addon directly.
const path = require('node:path');

const addon = require(path.join(__dirname, 'macos_web_auth_session.node'));

// One assignment per name: Node finds an ES-module host's named exports by reading this file's
// `exports.<name> =` lines, and sees only the first key of an object literal given to
// module.exports.
exports.start = addon.start;
exports.cancel = addon.cancel;
