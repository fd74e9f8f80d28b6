# A stand-in for the WindowsInstaller.Installer COM object, for the guide's
# scripts: New-Object -ComObject WindowsInstaller.Installer gives an object
# whose RelatedProducts and ProductInfo are parameterized properties, read
# through Type.InvokeMember as the COM object's are. The products are set
# by the environment: DOVUVIDU_PRODUCTS, "UPGRADECODE PRODUCTCODE VERSION"
# lines. And msiexec, below.
Set-StrictMode -Version 2.0

Add-Type -TypeDefinition @'
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Reflection.Emit;

public static class InstallerStandIn {
    static Type made;

    static IEnumerable<string[]> Products() {
        string text = Environment.GetEnvironmentVariable("DOVUVIDU_PRODUCTS") ?? "";
        foreach (string line in text.Split('\n')) {
            string[] fields = line.Trim().Split(' ');
            if (fields.Length == 3) yield return fields;
        }
    }

    public static object RelatedProducts(string upgradeCode) {
        List<string> found = new List<string>();
        foreach (string[] p in Products()) if (string.Equals(p[0], upgradeCode, StringComparison.OrdinalIgnoreCase)) found.Add(p[1]);
        return found.ToArray();
    }

    public static object ProductInfo(string product, string name) {
        foreach (string[] p in Products()) if (p[1] == product && name == "VersionString") return p[2];
        throw new ArgumentException("Unknown property " + name + " of " + product);
    }

    public static object Make() {
        if (made == null) {
            AssemblyBuilder assembly = AssemblyBuilder.DefineDynamicAssembly(new AssemblyName("InstallerStandIn"), AssemblyBuilderAccess.Run);
            TypeBuilder type = assembly.DefineDynamicModule("Installer").DefineType("Installer", TypeAttributes.Public);
            Define(type, "RelatedProducts", new Type[] { typeof(string) });
            Define(type, "ProductInfo", new Type[] { typeof(string), typeof(string) });
            made = type.CreateType();
        }
        return Activator.CreateInstance(made);
    }

    static void Define(TypeBuilder type, string name, Type[] parameters) {
        MethodBuilder getter = type.DefineMethod("get_" + name,
            MethodAttributes.Public | MethodAttributes.SpecialName | MethodAttributes.HideBySig, typeof(object), parameters);
        ILGenerator il = getter.GetILGenerator();
        for (int i = 0; i < parameters.Length; i++) il.Emit(OpCodes.Ldarg, i + 1);
        il.Emit(OpCodes.Call, typeof(InstallerStandIn).GetMethod(name));
        il.Emit(OpCodes.Ret);
        type.DefineProperty(name, PropertyAttributes.None, typeof(object), parameters).SetGetMethod(getter);
    }
}
'@

function New-Object {
    [CmdletBinding()]
    param([string] $ComObject, [Parameter(Position = 0)] [string] $TypeName, [Parameter(Position = 1)] [object[]] $ArgumentList)
    if ($ComObject -eq 'WindowsInstaller.Installer') { return [InstallerStandIn]::Make() }
    if ($ComObject) { throw "no stand-in for the COM object $ComObject" }
    Microsoft.PowerShell.Utility\New-Object -TypeName $TypeName -ArgumentList $ArgumentList
}

# msiexec: Start-Process msiexec.exe gives a process that has ended with
# DOVUVIDU_MSIEXEC_EXIT (0 unless set), or, for /x of a product named in
# DOVUVIDU_MSIEXEC_CODES ("PRODUCT=CODE" lines), that product's code: all 32
# bits, as Windows gives them. Its arguments go to DOVUVIDU_MSIEXEC_LOG, one
# a line.
function Start-Process {
    [CmdletBinding()]
    param([Parameter(Position = 0)] [string] $FilePath, [Parameter(Position = 1)] [string[]] $ArgumentList,
          [switch] $Wait, [switch] $PassThru)
    if ($FilePath -ne 'msiexec.exe') {
        return Microsoft.PowerShell.Management\Start-Process @PSBoundParameters
    }
    if (-not $Wait -or -not $PassThru) { throw 'msiexec started without -Wait -PassThru: its exit code is lost' }
    Add-Content -LiteralPath $env:DOVUVIDU_MSIEXEC_LOG -Value $ArgumentList
    $code = 0
    if ($env:DOVUVIDU_MSIEXEC_EXIT) { $code = [int]$env:DOVUVIDU_MSIEXEC_EXIT }
    foreach ($line in "$env:DOVUVIDU_MSIEXEC_CODES" -split "`n") {
        $product, $given = $line -split '=', 2
        if ($ArgumentList[0] -eq '/x' -and $ArgumentList[1] -eq $product) { $code = [int]$given }
    }
    [pscustomobject]@{ ExitCode = $code; HasExited = $true }
}

Export-ModuleMember -Function New-Object, Start-Process
