// The built-in rule texts of the review packs, one per language or file kind.
#include "engine/review/rules.hpp"

#include <array>

namespace nimbrell::rules {

namespace {

// Holds the built-in review packs as a compile-time table with static storage, so the data exists
// for the whole run and no startup code fills it. Each entry pairs a short key (a language or a
// file kind such as package_json or pom_xml) with the rule text for it. The declared size must
// equal the number of braced entries: one entry too many fails to compile, so adding a pack means
// raising the 47 as well. The entries are in ascending key order. The shown code never depends on
// that order, but keeping it makes a missing or duplicate key easy to spot.
constexpr std::array<RulePack, 47> kPacks = {{
    {"arkts", R"rule([ArkTS] This batch contains ArkTS (.ets) code (HarmonyOS); pay extra attention to:
#### Typos / Dead Code
- Misspelled component, property or resource names; unused new state variables and unreachable branches.
#### State Decorators (@State, etc.)
- @State/@Prop/@Link/@Provide/@Consume used on the wrong kind of data, or a decorated object mutated in place so the UI does not refresh.
- @Link or @ObjectLink bound to a value that is not the parent's state.
#### Component Lifecycle
- Work in aboutToAppear that is never undone in aboutToDisappear (timers, subscriptions, listeners).
#### ArkUI Declarative Syntax
- Side effects or heavy computation inside build(); ForEach/LazyForEach without a stable key generator.
#### Performance Optimization
- Long lists rendered with ForEach instead of LazyForEach; synchronous heavy work on the UI thread.
#### Resource Access Standards
- Hard-coded strings, colours or sizes where a $r resource is required; resource names that do not exist.
#### Component Communication
- Events or callbacks passed to child components that capture stale state; emitter subscriptions never removed.
#### General TypeScript Standards
- any or unchecked casts that hide a type error; missing await on a promise whose result is used.
#### Security
- Sensitive data written to logs or preferences in clear; permissions requested without need.)rule"},
    {"build_gradle", R"rule([Gradle] This batch contains build.gradle; pay extra attention to:
- Avoid introducing snapshot version dependencies in production environments; use deterministic version numbers.
  Note: when the version number is not on a newly added line, ignore this rule.)rule"},
    {"c", R"rule([C] This batch contains C code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers or macros; code after return; conditions that are always true or false.
#### malloc/free Pairing
- Every allocation freed exactly once on every path, error paths included; no use after free; no free of non-heap memory.
#### Memory Leaks
- Early returns or goto error paths that skip the cleanup of memory, file descriptors or locks acquired before.
#### Buffer Overflow Protection
- Index and length arithmetic checked against the buffer size; off-by-one on terminators; memcpy with overlapping or unchecked lengths.
#### Safe String Functions
- strcpy, strcat, sprintf or gets on untrusted input; strncpy results left unterminated; snprintf truncation ignored where it matters.
#### Other
- Return values of system calls and allocation ignored; signed/unsigned comparisons that change the outcome; undefined behaviour (shifts, overflow, aliasing).
#### Naming Conventions
- Names that contradict what the code does, or shadow an outer variable and cause a wrong variable to be used.
#### Size-Type Narrowing
- size_t or 64-bit lengths stored in int or 32-bit types where a reachable value loses bits or changes sign.)rule"},
    {"cangjie", R"rule([Cangjie] This batch contains Cangjie (.cj) code; pay extra attention to:
#### Type Safety
- Forced casts or unchecked Option unwraps (getOrThrow) on values that can be None.
#### Memory & Resource Management
- Resources (files, sockets) opened without try-with-resources or a matching close on every path.
#### Concurrency
- Shared mutable state reached from spawned threads without a Mutex or atomic; locks held across blocking calls.
#### Language-Specific Idioms
- match expressions missing a case that is reachable; let/var misuse that hides an intended update.
#### Error Handling
- Exceptions caught and dropped silently; error results ignored.
#### Generics & Macros
- Generic constraints too loose for the operations used; macros expanding into code that changes evaluation order.
#### Performance
- Repeated allocation or string concatenation in hot loops; copying large structs by value where a reference serves.
#### Security
- Untrusted input reaching file paths, commands or queries without validation; secrets logged.)rule"},
    {"clojure", R"rule([Clojure] This batch contains Clojure code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in Clojure code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- Exceptions swallowed by catch Exception without handling; ex-info data lost when rethrowing.
#### Error-Prone Semantics
- Lazy sequences realised outside the binding or resource scope they depend on; nil punning that hides a missing key.
#### Security
- read-string or eval on untrusted input; SQL or shell commands built from strings.
#### Concurrency and Resources (report only in the following cases)
- Atoms or refs updated with side-effecting functions that may be retried; futures or agents never awaited where their result matters.
#### Performance
- Reflection warnings in hot paths; repeated realisation of large lazy sequences.)rule"},
    {"cmake", R"rule([CMake] This batch contains CMake files; pay extra attention to:
#### correctness
- Targets linked with the wrong visibility (PUBLIC/PRIVATE/INTERFACE) so dependants miss includes or libraries.
- Variables misspelled or used unquoted where an empty value changes the command; generator expressions with wrong syntax.
#### robustness
- Hard-coded absolute paths or compiler flags that break other platforms or build types; find_package results used without checking they were found.)rule"},
    {"cpp", R"rule([C++] This batch contains C++ code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers; unreachable code; conditions that are always true or false.
#### Smart Pointers
- Raw new/delete where ownership should be unique_ptr/shared_ptr; shared_ptr cycles; a pointer obtained from get() outliving its owner.
#### RAII Principle
- Resources (locks, files, handles) acquired without an owning object, leaked on early return or exception.
#### STL Containers and Algorithms
- Iterators, references or string_views invalidated by insertion, erasure or reallocation and used afterwards; erase inside a range loop.
#### auto Keyword
- auto deducing a copy where a reference was meant, or a proxy/temporary that dangles.
#### Exception Handling Completeness
- Exceptions escaping destructors, noexcept functions or C callbacks; catch blocks that swallow errors silently.
#### C Interface / Return Values
- Return codes of C APIs ignored; buffers passed with the wrong size; ownership of returned pointers not released.
#### const Correctness
- Objects modified through a path that should be const, or const_cast removing constness of data that is really const.
#### Other
- Undefined behaviour: signed overflow, uninitialised reads, out-of-bounds access, data races, lambdas capturing locals by reference beyond their lifetime.
#### Size-Type Narrowing
- size_t or 64-bit values narrowed into int or 32-bit types where a reachable value loses bits or changes sign.)rule"},
    {"csharp", R"rule([C#] This batch contains C# code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in C# code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Exception Handling
- Exceptions caught and dropped, or rethrown with throw ex (losing the stack); IDisposable objects not disposed on every path.
#### Error-Prone Semantics
- async void outside event handlers; .Result or .Wait() on tasks that can deadlock; null-forgiving operators on values that can be null.
#### Security
- SQL built by string concatenation; untrusted input reaching paths, process starts or deserialisers; secrets in logs.
#### Concurrency and Resources (report only in the following cases)
- Shared collections mutated from several threads without synchronisation; locks taken in inconsistent order.
#### Performance
- LINQ queries enumerated repeatedly; allocations in hot loops; blocking I/O on request threads.)rule"},
    {"css", R"rule([CSS] This batch contains CSS/SCSS/LESS; pay extra attention to:
#### correctness
- Selectors or variables misspelled so the rule never applies; properties overridden unintentionally by specificity or order.
#### maintainability / perf
- Global selectors or !important that change unrelated components; expensive animations of layout properties.)rule"},
    {"dart", R"rule([Dart] This batch contains Dart/Flutter code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in Dart code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- Futures not awaited and their errors lost; catch clauses that swallow exceptions.
#### Error-Prone Semantics
- BuildContext used after an await without checking mounted; the ! operator on values that can be null; setState after dispose.
#### Security
- Secrets or tokens stored in clear or logged; untrusted input reaching URLs or file paths without validation.
#### Concurrency and Resources (report only in the following cases)
- Streams, controllers, timers or animation controllers never cancelled or disposed.
#### Performance
- Expensive work in build(); widgets rebuilt needlessly by state placed too high.)rule"},
    {"dockerfile", R"rule([Dockerfile] This batch contains Dockerfile(s); pay extra attention to:
#### security
- Secrets passed through ARG, ENV or copied files into layers; containers running as root without need; unpinned or untrusted base images.
#### correctness / size
- COPY or ADD paths that do not exist in the build context; package caches left in layers; commands that fail silently in a RUN chain.
#### runtime
- ENTRYPOINT/CMD in shell form that stops signals reaching the process; EXPOSE or WORKDIR inconsistent with the application.)rule"},
    {"elixir", R"rule([Elixir] This batch contains Elixir code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in Elixir code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- {:error, _} results ignored or matched away; with clauses missing an else for reachable errors.
#### Error-Prone Semantics
- Pattern matches that crash on reachable inputs; atoms created from untrusted input.
#### Security
- Code.eval_string or :os.cmd on untrusted input; SQL fragments built by interpolation.
#### Concurrency and Resources (report only in the following cases)
- GenServer calls that can time out or deadlock; processes spawned without supervision where a crash matters.
#### Performance
- Enum over large collections where Stream is needed; repeated Repo queries in loops (N+1).)rule"},
    {"erlang", R"rule([Erlang] This batch contains Erlang code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in Erlang code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- Error tuples ignored; catch-all clauses hiding failures that should crash.
#### Error-Prone Semantics
- Pattern matches that fail on reachable inputs; list_to_atom on untrusted input.
#### Security
- os:cmd or file access with untrusted input; secrets logged.
#### Concurrency and Resources (report only in the following cases)
- gen_server:call timeouts unhandled; processes linked or monitored incorrectly so crashes go unnoticed.
#### Performance
- Large messages copied between processes; repeated list appends in loops.)rule"},
    {"go",
     R"rule([Go] This batch contains Go code; pay extra attention to (real defects that are hard for lint to catch and easy to miss):
#### Typos / Dead Code
- Misspelled identifiers, struct tags or JSON keys; shadowed err variables that leave the outer one unchecked.
#### Error Handling
- Returned errors ignored or overwritten before they are checked; errors wrapped without %w where callers use errors.Is/As.
#### nil / panic
- nil maps written to, nil pointers dereferenced, type assertions without ok on reachable values; index out of range.
#### Concurrency (report only in the following cases)
- Data races on shared variables; goroutines that leak because nothing ever receives or cancels; loop variables captured by goroutines (before Go 1.22); WaitGroup.Add inside the goroutine.
#### Resources and Performance
- Response bodies, files or rows not closed; defer inside loops; unbounded growth of maps or slices.
#### Protocol / Time Semantics
- time.Duration built from plain integers; comparisons of time.Time with ==; HTTP clients without timeouts.
#### context
- Contexts not passed on or cancelled; context.Background() used inside request paths; cancel functions never called.
#### Other Pitfalls
- Slices aliased after append; range over a copy when the element is modified; defer evaluated arguments too early.)rule"},
    {"graphql", R"rule([GraphQL] This batch contains GraphQL schemas/operations; pay extra attention to:
#### schema evolution
- Fields removed, renamed or made non-null in a way that breaks existing clients; enum values removed.
#### security / perf
- Resolvers exposing data without authorisation checks; unbounded list fields or deep nesting without limits.)rule"},
    {"groovy", R"rule([Groovy] This batch contains Groovy scripts; pay extra attention to:
#### dynamic typing pitfalls
- Misspelled properties or methods that only fail at run time; GString used where a String key is compared.
#### security
- Shell commands or scripts built from untrusted input (execute(), evaluate); credentials in clear in scripts.
#### robustness
- Null values reaching method calls without the safe-navigation operator; exceptions swallowed in pipelines.)rule"},
    {"haskell", R"rule([Haskell] This batch contains Haskell code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in Haskell code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- Partial functions (head, fromJust, read) on values that can be empty or malformed; exceptions in pure code.
#### Error-Prone Semantics
- Lazy evaluation that defers errors or holds large thunks; incomplete pattern matches on reachable constructors.
#### Security
- Untrusted input reaching shell commands or SQL without escaping; unsafePerformIO hiding side effects.
#### Concurrency and Resources (report only in the following cases)
- MVar or STM usage that can deadlock; resources not released with bracket on exceptions.
#### Performance
- Space leaks from lazy folds or accumulators; String used for large text where Text or ByteString is needed.)rule"},
    {"html", R"rule([HTML] This batch contains HTML; pay extra attention to:
#### security
- Untrusted content inserted without escaping; inline scripts or target=_blank links without rel=noopener; forms posting sensitive data over plain HTTP.
#### correctness / a11y
- Broken or duplicated ids and references; missing labels or alt text on elements users must operate; invalid nesting that browsers repair differently.)rule"},
    {"java", R"rule([Java] This batch contains Java code; pay extra attention to:
#### Obvious Spelling Errors
- Misspelled identifiers, annotations, configuration keys or log messages that break lookups or symbol consistency.
#### Dead Code
- Unreachable branches, unused new fields or parameters, results of pure calls discarded.
#### Logic Errors
- Objects compared with == instead of equals; equals without hashCode; Optional.get without a presence check; NullPointerException on reachable paths; off-by-one loops.
#### Severe Performance Issues
- Queries or remote calls inside loops (N+1); unbounded caches or collections; streams or connections not closed.
#### Thread Safety (report only in the following cases)
- Shared mutable state (static fields, singletons, HashMap) written from several threads without synchronisation; double-checked locking without volatile; SimpleDateFormat shared.)rule"},
    {"json", R"rule([JSON] This batch contains JSON configuration; pay extra attention to:
- Check for spelling errors in json keys; ignore json-value content.)rule"},
    {"kotlin", R"rule([Kotlin] This batch contains Kotlin code; pay extra attention to:
#### Null Safety
- !! on values that can be null; platform types from Java used as non-null without a check.
#### Dead Code
- Unused new declarations, unreachable branches, when branches that can never match.
#### Function and Expression Conciseness
- Expressions whose result is silently discarded (a when or if used as a statement where its value was meant).
#### Collection Operation Optimization
- Chained collection operations over large data without asSequence; mutable collections exposed as read-only but changed elsewhere.
#### Coroutines
- GlobalScope launches that leak; blocking calls inside coroutines; CancellationException swallowed; wrong dispatcher for UI or I/O work.
#### Class and Object Design
- data classes with mutable properties used as map keys; equals/hashCode inconsistent with identity.
#### Resource Management and Scope Functions
- Closeable resources not wrapped in use; let/apply/also confusion that returns the wrong object.
#### Performance Pitfalls
- Boxing in hot loops; regular expressions or formatters built on every call.
#### Interoperability (with Java)
- Missing @JvmStatic/@JvmOverloads/@Throws where Java callers depend on them; nullability annotations wrong at the boundary.
#### Other
- lateinit properties read before initialisation on reachable paths; lazy initialisers with side effects.)rule"},
    {"lua", R"rule([Lua] This batch contains Lua code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in Lua code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- pcall results ignored; error values returned but never checked.
#### Error-Prone Semantics
- Accidental globals from a missing local; 1-based indexing mistakes; # on tables with holes.
#### Security
- load or loadstring on untrusted input; os.execute or io.popen with untrusted arguments.
#### Concurrency and Resources (report only in the following cases)
- Coroutines never resumed to completion; file handles not closed.
#### Performance
- String concatenation in loops instead of table.concat; table creation in hot paths.)rule"},
    {"makefile", R"rule([Makefile] This batch contains Makefile(s); pay extra attention to:
#### correctness
- Recipes indented with spaces instead of tabs; missing or wrong prerequisites so targets are not rebuilt; .PHONY missing for non-file targets.
#### robustness
- Commands whose failure is ignored (leading -, || true); unquoted variables in rm or cp that can expand to dangerous paths.)rule"},
    {"mapper_dao_xml",
     R"rule([MyBatis Mapper/DAO XML] This batch contains MyBatis mapping files; pay extra attention to:
#### Obvious Spelling Errors
- Misspelled column, property, resultMap or statement ids that break the mapping at run time.
#### SQL Logic Errors
- Dynamic SQL (<if>, <where>, <foreach>) that yields invalid SQL or drops conditions for reachable inputs; UPDATE or DELETE that can run without a WHERE clause.
#### Critical Performance Issues
- Queries without a usable index condition on large tables; unbounded result sets; N+1 nested selects.
#### SQL Injection Security Risks
- ${} interpolation of values that can come from users; use #{} parameters instead.)rule"},
    {"markdown", R"rule([Markdown] This batch contains documentation/README; pay extra attention to:
#### Dangerous Operation Instructions
- Commands that delete data, disable security or run piped remote scripts without a warning.
#### Configuration and Supply Chain Misguidance
- Instructions that install packages from untrusted sources, pin wrong versions or commit secrets.
#### Testing and Usage Instructions
- Commands, flags, paths or API names that do not match the code in this change.
#### Reporting Boundary
- Do not report wording, grammar or formatting; report only instructions that would mislead users into a failure or a risk.)rule"},
    {"objc", R"rule([Objective-C] This batch contains Objective-C code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in Objective-C code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- NSError out-parameters ignored; exceptions used for control flow or left uncaught across boundaries.
#### Error-Prone Semantics
- Messages to nil hiding failures; retain cycles through blocks capturing self strongly; wrong format specifiers.
#### Security
- Untrusted input in format strings, paths or URL schemes; sensitive data stored outside the keychain.
#### Concurrency and Resources (report only in the following cases)
- UI touched off the main thread; shared state mutated from several dispatch queues without synchronisation.
#### Performance
- Heavy work on the main thread; repeated creation of formatters or regular expressions.)rule"},
    {"package_json", R"rule([package.json] This batch contains package.json; pay extra attention to:
- Versions set to `latest` or `*` must be replaced by deterministic version numbers.
  Note: when the version number is not on a newly added line, ignore this rule.
- The same dependency declared in both `dependencies` and `devDependencies`.
- Tools named in `scripts` (eslint, jest, prettier and the like) but missing from `devDependencies`.)rule"},
    {"perl", R"rule([Perl] This batch contains Perl code; pay extra attention to:
#### security
- Two-argument open, backticks or system with untrusted input; taint checks bypassed; eval of strings built from input.
#### robustness
- Missing use strict/warnings in new files; return values of open, close or system unchecked.
#### semantics
- Scalar versus list context mistakes; regular expression captures used after a failed match.)rule"},
    {"php", R"rule([PHP] This batch contains PHP code; pay extra attention to:
#### Security
- SQL built by concatenation; output not escaped (XSS); include/require or file access with user input; unserialize of untrusted data; weak comparison in authentication.
#### Error-Prone Semantics
- Loose comparisons (==) between strings and numbers; array functions returning false treated as an index; references in foreach left dangling.
#### Robustness
- Undefined index or property access on reachable inputs; errors suppressed with @; missing return types where null can slip through.)rule"},
    {"pom_xml", R"rule([Maven pom.xml] This batch contains Maven POM; pay extra attention to:
- Newly added code must not contain snapshot version qualifiers; other versions are acceptable.
  Note: when a version is not declared in code it is usually managed by a parent POM; when the version number is not on a newly added line, ignore this rule.)rule"},
    {"properties", R"rule([Properties] This batch contains .properties configuration; pay extra attention to:
#### Spelling Errors
- Misspelled keys that the code will not find; keys duplicated with different values.
#### Configuration Errors
- Values of the wrong type or unit (seconds against milliseconds); environment-specific hosts or ports committed for all environments.
#### Critical Security Issues
- Passwords, tokens or keys in clear; debug or insecure modes switched on for production.)rule"},
    {"protobuf", R"rule([Protobuf] This batch contains .proto files; pay extra attention to:
#### wire-compatibility (critical)
- Field numbers reused or changed; field types changed incompatibly; removed fields not reserved; required added in proto2.
#### correctness
- Enum zero values that are not a safe default; renamed fields that break JSON mapping for existing clients.)rule"},
    {"python", R"rule([Python] This batch contains Python code; pay extra attention to:
#### Typos / Dead Code
- Misspelled names that only fail at run time; unreachable code; unused new variables that signal a wrong variable used elsewhere.
#### Exception Handling
- Bare except or except Exception that swallows errors; exceptions raised without context; cleanup skipped on exceptions (no with or finally).
#### Error-Prone Semantics
- Mutable default arguments; late-binding closures in loops; is used for value comparison; integer division or truthiness mistakes on 0 and empty values.
#### Security
- subprocess with shell=True or os.system on untrusted input; eval, exec, pickle or yaml.load on untrusted data; SQL built by formatting; paths joined from user input.
#### Concurrency and Resources (report only in the following cases)
- Shared state mutated from threads without a lock; files, sockets or connections not closed; asyncio tasks created and never awaited.
#### Performance
- Quadratic loops over large inputs; repeated compilation or loading inside loops; blocking calls inside async functions.
#### Ineffective Defenses
- Validation or assert statements that can be bypassed (asserts vanish under -O); checks done after the value was already used.)rule"},
    {"python_deps",
     R"rule([Python Dependencies] This batch contains Python dependency/packaging configuration; pay extra attention to:
#### Supply Chain Security
- New dependencies from untrusted indexes or URLs; misspelled package names that may be typo-squats; unpinned versions for production requirements.
#### Packaging Script Risks
- setup.py code that runs network access or commands at install time; entry points or package data that no longer match the code.
#### Reporting Boundary
- Do not report version choices that are merely older or newer; report only those that break installation, compatibility or security.)rule"},
    {"r", R"rule([R] This batch contains R code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in R code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- tryCatch handlers that hide failures; warnings that signal wrong results ignored.
#### Error-Prone Semantics
- Vector recycling with mismatched lengths; 1-based indexing and drop=FALSE mistakes; factors treated as strings.
#### Security
- eval(parse()) or system() with untrusted input; credentials in scripts.
#### Concurrency and Resources (report only in the following cases)
- Connections or files not closed; parallel workers sharing state unexpectedly.
#### Performance
- Growing vectors inside loops; row-wise loops where vectorised operations are needed.)rule"},
    {"ruby", R"rule([Ruby] This batch contains Ruby code; pay extra attention to:
#### Security
- SQL fragments built by interpolation; mass assignment without strong parameters; system, backticks or send with user input; unsafe YAML or Marshal loading.
#### Exceptions and nil
- rescue without a class that swallows errors; methods called on values that can be nil; save without checking its result.
#### Rails / Performance
- N+1 queries in loops; callbacks with side effects that run unexpectedly; missing database indexes for new lookups.
#### Error-Prone Semantics
- Mutation of frozen or shared objects; || defaults that override false values; instance variables misspelled and silently nil.)rule"},
    {"rust", R"rule([Rust] This batch contains Rust code; pay extra attention to:
#### panic risks
- unwrap, expect, indexing or arithmetic overflow on values that can be None, Err, out of range or large; slicing strings at non-character boundaries.
#### unsafe / memory
- unsafe blocks whose invariants are not upheld; raw pointers outliving their referents; Send/Sync implemented without reason.
#### error handling
- Errors discarded with let _ = or .ok(); ? converting errors in a way that loses the cause callers need.
#### concurrency
- Locks held across .await; blocking calls on async runtimes; lock ordering that can deadlock; tasks spawned and never joined where their failure matters.
#### other
- Integer casts with as that truncate reachable values; clones or allocations in hot paths that change complexity.)rule"},
    {"scala", R"rule([Scala] This batch contains Scala code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in Scala code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- Try or Either failures ignored; Future failures never observed; exceptions swallowed in recover.
#### Error-Prone Semantics
- Option.get or head on empty values; implicit conversions that change behaviour; pattern matches that are not exhaustive.
#### Security
- SQL or commands built by interpolation of untrusted input; secrets logged.
#### Concurrency and Resources (report only in the following cases)
- Blocking inside Futures on the default execution context; shared mutable state across actors or futures.
#### Performance
- Repeated traversals of large collections; views or streams realised repeatedly.)rule"},
    {"shell", R"rule([Shell] This batch contains Shell scripts; pay extra attention to:
#### Security
- Unquoted variables in commands, especially rm, cp or mv; eval or command construction from untrusted input; secrets echoed or passed on command lines.
#### Robustness
- Missing set -e/-u/-o pipefail where failures must stop the script; cd without checking its result; temporary files in predictable paths.
#### Other
- Bash-only syntax in scripts run by sh; word splitting and globbing of file names with spaces.)rule"},
    {"solidity",
     R"rule([Solidity] This batch contains Solidity code; pay extra attention to (high-stakes — audit carefully):
#### security (critical)
- Reentrancy (state changed after external calls); missing access control on state-changing functions; tx.origin used for authorisation; unchecked low-level call results.
#### economic / logic
- Rounding and precision loss in token arithmetic; price or oracle manipulation; incorrect ordering of checks, effects and interactions.
#### robustness
- Unbounded loops over user-controlled arrays (gas limits); events missing for state changes that off-chain systems rely on.)rule"},
    {"sql", R"rule([SQL] This batch contains SQL; pay extra attention to:
#### Security
- Statements assembled from untrusted input; privileges granted more widely than needed.
#### Logical Correctness
- JOIN conditions that multiply or drop rows; NULL comparisons with = or <>; UPDATE or DELETE without a restricting WHERE.
#### Performance (only report critical issues)
- Full scans of large tables caused by functions on indexed columns or missing indexes for new queries.
#### Data Correctness
- Migrations that lose data, change types with truncation, or add NOT NULL columns without defaults on populated tables.)rule"},
    {"swift", R"rule([Swift] This batch contains Swift code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, keys or messages that break symbol consistency in Swift code.
- Unreachable branches, unused new variables or parameters, and code left after an unconditional return or raise.
#### Error Handling
- try? discarding errors that matter; force try (try!) on reachable failures.
#### Error-Prone Semantics
- Force unwraps (!) and implicitly unwrapped optionals on values that can be nil; retain cycles through closures capturing self strongly.
#### Security
- Sensitive data stored outside the keychain or logged; untrusted input in URLs or file paths.
#### Concurrency and Resources (report only in the following cases)
- UI updated off the main actor; shared state mutated from several tasks or queues without isolation.
#### Performance
- Heavy work on the main thread; repeated creation of formatters in loops.)rule"},
    {"terraform", R"rule([Terraform/HCL] This batch contains Terraform; pay extra attention to:
#### security
- Resources exposed publicly (0.0.0.0/0, public buckets); secrets in variables or state without sensitive marking; overly broad IAM policies.
#### state / correctness
- Changes that force replacement of stateful resources; renamed resources without moved blocks; provider or module versions left unpinned.
#### robustness
- count/for_each keyed so that reordering recreates resources; missing lifecycle protections on data stores.)rule"},
    {"toml", R"rule([TOML] This batch contains TOML configuration; pay extra attention to:
#### correctness
- Misspelled keys or tables that the program ignores; values of the wrong type; duplicated keys or tables.
#### other
- Dependency versions or features changed in a way that breaks the build or pulls in unintended code.)rule"},
    {"ts", R"rule([JS/TS] This batch contains JavaScript/TypeScript code; pay extra attention to:
#### Typos / Dead Code
- Misspelled identifiers, properties or event names that fail silently at run time; unreachable code and unused new variables.
#### Code Quality
- any or type assertions that hide real type errors; == where === is needed; mutation of shared objects or props.
#### React Best Practices
- Hooks called conditionally; effect dependencies missing or wrong; list keys that are indexes or not unique; state updated from stale closures.
#### Frontend State / Lifecycle
- Listeners, timers or subscriptions never removed on unmount; state set after the component is gone.
#### Async Handling
- Promises not awaited or their rejections unhandled; async callbacks in forEach; races between overlapping requests.
#### Security
- innerHTML, v-html or dangerouslySetInnerHTML with untrusted data; tokens in local storage or logs; URLs built from user input without validation.)rule"},
    {"xml", R"rule([XML] This batch contains XML configuration; pay extra attention to:
#### correctness
- Misspelled element or attribute names, broken references between ids, and values of the wrong type.
#### security
- XML parsers configured to resolve external entities; credentials in clear.)rule"},
    {"yaml", R"rule([YAML] This batch contains YAML configuration; pay extra attention to:
- Check for spelling errors in yaml keys; ignore yaml-value content.)rule"},
}};

} // namespace

// Gives callers read-only access to every built-in pack at once. The span has a dynamic extent and
// always reports a size of 47. Because kPacks has internal linkage and static storage duration,
// the returned view never dangles, so callers may keep it for as long as they like. They can read
// the keys and texts but cannot change them, since the element type is const.
std::span<RulePack const> built_in_packs() {
    // The const std::array converts implicitly to a span of const elements that points at its
    // storage and records its length, so nothing is copied.
    return kPacks;
}

} // namespace nimbrell::rules
