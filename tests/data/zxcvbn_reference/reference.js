// Prints "guesses score" of the published zxcvbn for each line of a corpus file.
//   node reference.js <directory holding node_modules/zxcvbn> <corpus file>
'use strict';
const fs = require('fs');
const path = require('path');

const zxcvbn = require(path.join(path.resolve(process.argv[2]), 'node_modules', 'zxcvbn'));
const lines = fs.readFileSync(process.argv[3], 'utf8').split('\n');
if (lines[lines.length - 1] === '') lines.pop();
const out = lines.map((line) => {
  const result = zxcvbn(line);
  return `${result.guesses} ${result.score}`;
});
process.stdout.write(out.join('\n') + '\n');
