'use strict';
// The host in the Linux sign-in tests, run with child_process.fork: loads the production addon
// and runs what its parent sends, reporting every return and callback call in order.
const addon = require(process.env.NORVI_WEB_AUTH_ADDON);
// Preloaded only for the instrumented addon: the programs it starts (xdg-open is a shell script)
// are not, and a shell under a preloaded ThreadSanitizer crashes.
delete process.env.LD_PRELOAD;

let callbacks = 0;
// True while a start or cancel call runs: a callback then is that call's.
let inCall = false;
function report(event) {
  process.send(event);
}

process.on('message', (command) => {
  if (command.do === 'start') {
    inCall = true;
    addon.start(command.url, command.scheme, Buffer.from(command.handle, 'hex'), (error, url) => {
      callbacks += 1;
      report({ event: 'callback', error, url, duringCall: inCall });
    });
    inCall = false;
    report({ event: 'started' });
  } else if (command.do === 'cancel') {
    inCall = true;
    addon.cancel();
    inCall = false;
    report({ event: 'cancelled' });
  } else if (command.do === 'exit') {
    report({ event: 'exiting', callbacks });
    process.disconnect();
    process.exit(0);
  }
});
process.on('disconnect', () => process.exit(0));
