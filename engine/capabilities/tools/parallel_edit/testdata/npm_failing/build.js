// Forty lines of compiler complaints, then a failing exit.
for (let i = 1; i <= 40; i++) console.log(`src/file${i}.ts(${i},1): error TS2304: Cannot find name 'x${i}'.`);
process.exit(2);
