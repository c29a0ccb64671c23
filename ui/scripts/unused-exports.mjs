// Exports of the interface's own modules (src/) that nothing uses: no other
// module imports them and their own module does not use them either. They are
// dead code that tsc's unused-locals check cannot see; the type check runs
// this after tsc.
//
//   node scripts/unused-exports.mjs     # lists them, exit status 1 when any
import path from "node:path";
import process from "node:process";
import { fileURLToPath } from "node:url";
import ts from "typescript";

// Modules whose exports the toolchain itself uses, and those written from the
// backend's own lists (every name there is the backend's, used or not).
const TOOL_ENTRIES = new Set(["src/main.tsx", "src/bridge/commandNames.ts", "src/export/planTypes.ts"]);

function loadProgram(projectDir) {
  const configPath = path.join(projectDir, "tsconfig.json");
  const read = ts.readConfigFile(configPath, ts.sys.readFile);
  if (read.error) throw new Error(ts.flattenDiagnosticMessageText(read.error.messageText, "\n"));
  const parsed = ts.parseJsonConfigFileContent(read.config, ts.sys, projectDir);
  return ts.createProgram(parsed.fileNames, parsed.options);
}

function originalSymbol(checker, symbol) {
  return symbol && symbol.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(symbol) : symbol;
}

// The files an `import.meta.glob` call takes in: its patterns (a text or a
// list of texts; "!" ones leave files out), relative to the calling file or,
// with a leading "/", to the project.
function globbedFiles(program, projectDir, call, fromFile) {
  const arg = call.arguments[0];
  const texts = !arg ? [] : ts.isArrayLiteralExpression(arg) ? arg.elements : [arg];
  const toRegex = (pattern) => {
    const base = pattern.startsWith("/") ? projectDir : path.dirname(fromFile);
    const absolute = path.resolve(base, pattern.replace(/^\//, "")).split(path.sep).join("/");
    const escaped = absolute.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*\*/g, "\u0000").replace(/\*/g, "[^/]*");
    return new RegExp(`^${escaped.replace(/\u0000/g, ".*")}$`);
  };
  const take = [];
  const leave = [];
  for (const text of texts) {
    if (!ts.isStringLiteralLike(text)) continue;
    (text.text.startsWith("!") ? leave : take).push(toRegex(text.text.replace(/^!/, "")));
  }
  return program
    .getSourceFiles()
    .filter((f) => take.some((r) => r.test(f.fileName)) && !leave.some((r) => r.test(f.fileName)));
}

function isDeclarationName(node) {
  const parent = node.parent;
  return parent && "name" in parent && parent.name === node && !ts.isPropertyAccessExpression(parent) &&
    !ts.isShorthandPropertyAssignment(parent) && !ts.isImportSpecifier(parent) && !ts.isExportSpecifier(parent) &&
    !ts.isImportClause(parent);
}

// Every symbol something refers to (its own module included), and the
// modules taken whole (`import * as`, `export *`, `import()`, globs).
function collectUses(program, checker, projectDir) {
  const used = new Set();
  const whole = new Set();
  const takeModule = (specifier) => {
    const module = specifier && checker.getSymbolAtLocation(specifier);
    if (module) whole.add(module);
  };
  const visit = (file) => (node) => {
    if (ts.isIdentifier(node) && !isDeclarationName(node)) {
      const symbol = checker.getSymbolAtLocation(node);
      if (symbol) {
        used.add(symbol);
        used.add(originalSymbol(checker, symbol));
        // A shorthand `{ name }` refers to the value as well as naming a property.
        if (ts.isShorthandPropertyAssignment(node.parent)) {
          const value = checker.getShorthandAssignmentValueSymbol(node.parent);
          if (value) used.add(value);
        }
      }
    }
    if (ts.isNamespaceImport(node)) takeModule(node.parent.parent.moduleSpecifier);
    if (ts.isExportDeclaration(node) && !node.exportClause) takeModule(node.moduleSpecifier);
    if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) takeModule(node.arguments[0]);
    if (ts.isImportTypeNode(node) && !node.qualifier && ts.isLiteralTypeNode(node.argument)) {
      takeModule(node.argument.literal);
    }
    if (ts.isCallExpression(node) && node.expression.getText(file) === "import.meta.glob") {
      for (const globbed of globbedFiles(program, projectDir, node, file.fileName)) {
        const module = checker.getSymbolAtLocation(globbed);
        if (module) whole.add(module);
      }
    }
    ts.forEachChild(node, visit(file));
  };
  for (const file of program.getSourceFiles()) if (!file.isDeclarationFile) visit(file)(file);
  return { used, whole };
}

export function findUnusedExports(projectDir) {
  const program = loadProgram(projectDir);
  const checker = program.getTypeChecker();
  const { used, whole } = collectUses(program, checker, projectDir);
  const unused = [];
  for (const file of program.getSourceFiles()) {
    const relative = path.relative(projectDir, file.fileName).split(path.sep).join("/");
    if (file.isDeclarationFile || !relative.startsWith("src/") || TOOL_ENTRIES.has(relative)) continue;
    const module = checker.getSymbolAtLocation(file);
    if (!module || whole.has(module)) continue;
    for (const exported of checker.getExportsOfModule(module)) {
      if (used.has(originalSymbol(checker, exported))) continue;
      const declaration = exported.declarations?.[0];
      const line = declaration ? file.getLineAndCharacterOfPosition(declaration.getStart()).line + 1 : 0;
      unused.push(`${relative}:${line}: ${exported.name}`);
    }
  }
  return unused.sort();
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const projectDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
  const unused = findUnusedExports(projectDir);
  for (const line of unused) console.log(`unused export ${line}`);
  process.exit(unused.length ? 1 : 0);
}
